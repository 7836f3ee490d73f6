// Runs an external program to its end (fork, exec, wait).
#pragma once

#include <string>
#include <vector>

namespace base {

// Runs args[0] (a path) with args, standard input from /dev/null and
// standard error into error_fd when that is not -1 (else inherited).
// Flushes stdout and stderr before it forks. The raw wait status, or -1
// when no child could be started.
[[nodiscard]] int run_program(std::vector<std::string> const& args, int error_fd);

}  // namespace base
