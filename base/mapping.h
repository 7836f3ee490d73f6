// Owner of one memory mapping.
#pragma once

#include <cstddef>

namespace base {

// Holds one range mapped by mmap(2) and unmaps it when destroyed;
// move-only. Holds nothing when a mapping failed.
class Mapping {
public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    // mmap(2) of length bytes of fd from offset 0 with the given
    // protection and flags; holds nothing on failure (errno set).
    [[nodiscard]] static Mapping map(int fd, size_t length, int protection, int flags);

    // True when a range is held.
    bool valid() const { return data_ != nullptr; }
    void* data() const { return data_; }
    size_t length() const { return length_; }
    // Unmaps what is held, if anything.
    void reset();

private:
    void* data_ = nullptr;
    size_t length_ = 0;
};

}  // namespace base
