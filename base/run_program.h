// Runs an external program to its end (fork, exec, wait).
#pragma once

#include <string>
#include <vector>

namespace base {

// Runs args[0] (a path) with args, standard input from /dev/null,
// standard error into error_fd and standard output into output_fd when
// they are not -1 (else inherited).
// Flushes stdout and stderr before it forks. The raw wait status, or -1
// when no child could be started.
[[nodiscard]] int run_program(std::vector<std::string> const& args, int error_fd, int output_fd = -1);

}  // namespace base
