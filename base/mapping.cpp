#include "base/mapping.h"

#include <sys/mman.h>

#include <utility>

namespace base {

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

Mapping Mapping::map(int fd, size_t length, int protection, int flags) {
    Mapping mapping;
    void* data = ::mmap(nullptr, length, protection, flags, fd, 0);
    if (data == MAP_FAILED) return mapping;
    mapping.data_ = data;
    mapping.length_ = length;
    return mapping;
}

void Mapping::reset() {
    // Nothing to be done when unmapping fails: the range stays mapped.
    if (data_) (void)::munmap(std::exchange(data_, nullptr), std::exchange(length_, 0));
}

}  // namespace base
