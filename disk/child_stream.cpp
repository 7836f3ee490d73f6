#include "disk/child_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"

char log_path[32] = "/dev/tty9";
pid_t ChildStream::current_child = -1;

namespace {

constexpr int max_arguments = 14;
constexpr int vector_slots = max_arguments + 2;

// The children whose status a wait of the main flow is about to collect,
// besides current_child; read by the SIGCHLD handler.
volatile pid_t closing_child = -1;
volatile pid_t running_child = -1;

// Fills slots with program, the arguments up to the null, and a null.
// With drop_markers, ">null" arguments are left out and set *log_output.
// False when there are more than max_arguments.
bool build_vector(char* (&slots)[vector_slots], const char* program, va_list args,
                  bool drop_markers, bool* log_output) {
    int count = 0;
    slots[count++] = const_cast<char*>(program);
    while (const char* argument = va_arg(args, const char*)) {
        if (drop_markers && strcmp(argument, ">null") == 0) {
            *log_output = true;
            continue;
        }
        if (count == max_arguments + 1) return false;
        slots[count++] = const_cast<char*>(argument);
    }
    slots[count] = nullptr;
    return true;
}

// Output still in the buffers would otherwise be written a second time by
// a child that ends through exit().
void flush_standard_streams() {
    fflush(stdout);
    fflush(stderr);
}

// First thing in every child, while the signals blocked around the fork
// are still held: the installer's handlers must never run there (a Ctrl-C
// would start a second abort path on the same console).
void drop_installer_handlers() {
    for (int signal_number : {SIGINT, SIGCHLD, SIGALRM}) {
        (void)base::set_signal_action(signal_number, SIG_DFL, 0);
    }
    for (int signal_number : ignored_console_signals) {
        (void)base::set_signal_action(signal_number, SIG_DFL, 0);
    }
}

void unblock_all_signals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes from the descriptor to (keeping it open across exec).
void move_fd(int from, int to) {
    if (from == to) {
        fcntl(to, F_SETFD, 0);
        return;
    }
    dup2(from, to);
    close(from);
}

void open_onto(const char* path, int flags, int to) {
    int fd = open(path, flags);
    if (fd >= 0) move_fd(fd, to);
}

// log_path for writing, or "/dev/null" when it cannot be opened: a closed
// descriptor 1 or 2 would be taken by the first file the tool opens, and
// its messages would be written into that file.
int open_log() {
    int fd = open(log_path, O_WRONLY);
    return fd >= 0 ? fd : open("/dev/null", O_WRONLY);
}

void open_log_onto(int to) {
    int fd = open_log();
    if (fd >= 0) move_fd(fd, to);
}

// Descriptors 3 to 15 at least; all above 2 where the kernel can, so that
// nothing the installer holds open leaks into a tool.
void close_from_3() {
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
    for (int fd = 3; fd <= 15; ++fd) close(fd);
}

[[noreturn]] void exec_program(char* const* argv) {
    (void)base::set_signal_action(SIGPIPE, SIG_DFL, 0);
    unblock_all_signals();
    execv(argv[0], argv);
    _exit(127);
}

// Pipe, fork and stream for the three open operations; child_setup runs in
// the child with both pipe ends and never returns. The stream, or null.
template <typename ChildSetup>
FILE* open_stream(bool parent_reads, ChildSetup child_setup) {
    if (ChildStream::current_child != -1) return nullptr;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    base::Fd read_end(ends[0]);
    base::Fd write_end(ends[1]);
    flush_standard_streams();
    // Blocked until the pid is recorded, so the SIGCHLD handler never sees
    // this child unprotected, and until the child has dropped the handlers.
    base::SignalBlock block;
    pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        drop_installer_handlers();
        child_setup(read_end.get(), write_end.get());
    }
    base::Fd& mine = parent_reads ? read_end : write_end;
    (parent_reads ? write_end : read_end).reset();
    FILE* stream = fdopen(mine.get(), parent_reads ? "r" : "w");
    if (stream == nullptr) {
        kill(pid, SIGKILL);
        int status;
        (void)base::wait_child(pid, &status);
        return nullptr;
    }
    (void)mine.release();
    ChildStream::current_child = pid;
    return stream;
}

}  // namespace

int ChildStream::run_and_wait(const char* root, const char* program, ...) {
    char* argv[vector_slots];
    va_list args;
    va_start(args, program);
    bool fits = build_vector(argv, program, args, false, nullptr);
    va_end(args);
    if (!fits) return -1;

    flush_standard_streams();
    pid_t pid;
    {
        base::SignalBlock block;
        pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            drop_installer_handlers();
            for (int fd = 0; fd <= 2; ++fd) close(fd);
            close_from_3();
            open_onto("/dev/null", O_RDONLY, 0);
            open_log_onto(1);
            dup2(1, 2);
            if (root != nullptr && chroot(root) != 0) _exit(127);
            exec_program(argv);
        }
        running_child = pid;
    }
    int status;
    bool waited = base::wait_child(pid, &status);
    running_child = -1;
    reap_other_children();
    return waited ? status : -1;
}

FILE* ChildStream::open_reader(const char* program, ...) {
    char* argv[vector_slots];
    va_list args;
    va_start(args, program);
    bool fits = build_vector(argv, program, args, false, nullptr);
    va_end(args);
    if (!fits) return nullptr;
    return open_stream(true, [&argv](int read_end, int write_end) {
        if (read_end > 2) close(read_end);
        move_fd(write_end, 1);
        open_onto("/dev/null", O_RDONLY, 0);
        open_log_onto(2);
        close_from_3();
        exec_program(argv);
    });
}

FILE* ChildStream::open_writer(const char* program, ...) {
    char* argv[vector_slots];
    bool log_output = false;
    va_list args;
    va_start(args, program);
    bool fits = build_vector(argv, program, args, true, &log_output);
    va_end(args);
    if (!fits) return nullptr;
    return open_stream(false, [&argv, log_output](int read_end, int write_end) {
        if (write_end > 2) close(write_end);
        move_fd(read_end, 0);
        if (log_output) {
            int fd = open_log();
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2) close(fd);
            }
        }
        close_from_3();
        exec_program(argv);
    });
}

FILE* ChildStream::open_function_writer(ChildFunction function, const char* root, bool flag) {
    return open_stream(false, [function, root, flag](int read_end, int write_end) {
        // Ctrl-C ends this child; the abort path is the installer's alone.
        unblock_all_signals();
        if (write_end > 2) close(write_end);
        move_fd(read_end, 0);
        close_from_3();
        // The status is the only way the parent learns how the work went.
        exit(function(root, flag) != 0 ? 0 : 1);
    });
}

int ChildStream::close_and_wait(FILE* stream) {
    if (current_child == -1) return -1;
    pid_t pid = current_child;
    closing_child = pid;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    current_child = -1;
    if (stream == nullptr || fclose(stream) != 0) {
        // Not waited for: the handler may take it when it ends.
        closing_child = -1;
        reap_other_children();
        return -1;
    }
    int status;
    bool waited = base::wait_child(pid, &status);
    closing_child = -1;
    reap_other_children();
    return waited ? status : -1;
}

bool ChildStream::is_waited_child(pid_t pid) {
    return pid > 0 && (pid == current_child || pid == closing_child || pid == running_child);
}

void ChildStream::reap_other_children() {
    int saved_errno = errno;
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
        if (is_waited_child(info.si_pid)) break;
        if (waitpid(info.si_pid, nullptr, WNOHANG) < 0 && errno != ECHILD) break;
    }
    errno = saved_errno;
}
