#include "base/sys.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

ssize_t read_retry(int fd, void* buffer, size_t length) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, length);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t read_full(int fd, void* buffer, size_t length) {
    size_t done = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (done < length) {
        ssize_t n = read_retry(fd, bytes + done, length - done);
        // Bytes already read are in the buffer, but their count is lost to the caller.
        if (n < 0) return -1;
        // End of input: the short count returned below is how the caller learns of it.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_all(int fd, const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write of 4 out of 10 bytes, the next round sends the 6 that remain.
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t pread_full(int fd, void* buffer, size_t length, off_t offset) {
    size_t done = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (done < length) {
        // pread leaves the descriptor's file position alone, so the place to read is worked out
        // from done on each round.
        ssize_t n = ::pread(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool pwrite_all(int fd, const void* data, size_t length, off_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, length, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        // The offset moves together with the data pointer, or the rest after a short write would
        // overwrite the part just written.
        offset += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sync_data(int fd) {
    for (;;) {
        if (::fdatasync(fd) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool sync_file_system(int fd) {
    for (;;) {
        if (::syncfs(fd) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool write_text(int fd, const char* text) { return write_all(fd, text, std::strlen(text)); }

int open_retry(const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool wait_child(pid_t pid, int* status) {
    for (;;) {
        // With no options, waitpid blocks until this child ends; other children are not reaped.
        if (::waitpid(pid, status, 0) == pid) return true;
        if (errno != EINTR) return false;
    }
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return unsigned(CPU_COUNT(&set));
}

bool thread_preemptions(long* count) {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
    *count = usage.ru_nivcsw;
    return true;
}

bool set_signal_action(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    // An empty mask blocks no further signals while the handler runs, though the handled signal
    // itself is still held back unless flags has SA_NODEFER.
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return ::sigaction(signal_number, &action, nullptr) == 0;
}

bool exchange_signal_action(int signal_number, const struct sigaction* action, struct sigaction* old) {
    return ::sigaction(signal_number, action, old) == 0;
}

SignalBlock::SignalBlock() {
    sigset_t block;
    sigfillset(&block);
    // The old mask is saved rather than assumed empty, so nested blocks work: the inner destructor
    // restores the outer block's full mask.
    sigprocmask(SIG_BLOCK, &block, &saved_);
}

SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace base
