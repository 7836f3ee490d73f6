/*
 * Starts a program directly, without a shell or PATH search, and waits for it. The child sets up
 * its three standard descriptors before the exec.
 */
#include "base/run_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/sys.h"

namespace base {

int run_program(std::vector<std::string> const& args, int error_fd, int output_fd) {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the exec; nothing is copied.
    for (std::string const& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Text buffered so far must come out ahead of the child's output.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0) _exit(127);
        if (output_fd >= 0 && ::dup2(output_fd, 1) < 0) _exit(127);
        if (error_fd >= 0 && ::dup2(error_fd, 2) < 0) _exit(127);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; the caller then sees exit code 127, raw status 32512.
        _exit(127);
    }
    int status = 0;
    return wait_child(pid, &status) ? status : -1;
}

}  // namespace base
