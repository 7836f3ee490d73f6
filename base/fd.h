// Owner of one file descriptor.
#pragma once

#include <utility>

namespace base {

// Holds one open descriptor and closes it when destroyed; move-only.
// A value below 0 means "nothing held".
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    // The descriptor held, or -1.
    int get() const { return fd_; }
    // True when a descriptor is held.
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; the owner then holds nothing.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes what is held (if anything) and takes fd instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace base
