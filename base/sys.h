// Thin layer over the system calls that the installer repeats everywhere.
// Each wrapper retries what a signal interrupts where that is the rule,
// reports success and leaves every message to its caller.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

namespace base {

// read(2), repeated while a signal interrupts it. Bytes read, 0 at the end,
// -1 on error (errno set).
[[nodiscard]] ssize_t read_retry(int fd, void* buffer, size_t length);

// Reads until length bytes are in or the input ends. Bytes read (less than
// length only at the end of the input), -1 on error.
[[nodiscard]] ssize_t read_full(int fd, void* buffer, size_t length);

// Writes all length bytes, continuing after short writes and interrupts.
// True when everything was written.
[[nodiscard]] bool write_all(int fd, const void* data, size_t length);

// Writes a NUL-terminated text with write_all; for signal handlers, which
// must not use the buffered streams.
[[nodiscard]] bool write_text(int fd, const char* text);

// pread(2) until length bytes from offset are in or the input ends,
// repeated while a signal interrupts it. Bytes read, -1 on error.
[[nodiscard]] ssize_t pread_full(int fd, void* buffer, size_t length, off_t offset);

// pwrite(2) of all length bytes at offset, continuing after short writes
// and interrupts. True when everything was written.
[[nodiscard]] bool pwrite_all(int fd, const void* data, size_t length, off_t offset);

// fdatasync(2), repeated while a signal interrupts it: the data written
// through fd is on the medium. On a whole-disk block device the kernel also
// has the disk flush its own write cache. True on success.
[[nodiscard]] bool sync_data(int fd);

// syncfs(2) of the file system that holds fd: every file, directory and
// journal entry written to it is on the disk (the disk's write cache
// flushed). True on success.
[[nodiscard]] bool sync_file_system(int fd);

// open(2), repeated while a signal interrupts it. Descriptor or -1.
[[nodiscard]] int open_retry(const char* path, int flags, mode_t mode = 0);

// waitpid(2) for one child, repeated while a signal interrupts it. True
// with the raw status stored; false on any other failure (errno set).
[[nodiscard]] bool wait_child(pid_t pid, int* status);

// sched_getaffinity(2) of the calling thread: how many processors it may
// run on; 0 when it cannot be read.
[[nodiscard]] unsigned usable_processors();

// getrusage(2) RUSAGE_THREAD: how often the calling thread was taken off
// its processor for another one to run (involuntary switches) into
// *count. False when it cannot be read.
[[nodiscard]] bool thread_preemptions(long* count);

// sigaction(2): handler (or SIG_DFL / SIG_IGN) for signal_number with an
// empty mask and the given flags. True when the disposition was set.
[[nodiscard]] bool set_signal_action(int signal_number, void (*handler)(int), int flags);
// sigaction(2) as it is: installs action (unless null) and gives the one it
// replaces in old (unless null), so that a caller can put it back.
[[nodiscard]] bool exchange_signal_action(int signal_number, const struct sigaction* action, struct sigaction* old);

// Blocks every signal that can be blocked for the life of the object and
// puts the previous signal mask back when destroyed; for one scope, neither
// copied nor moved.
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t saved_;
};

}  // namespace base
