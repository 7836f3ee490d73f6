/*
 * Hands a descriptor from owner to owner, so that just one closes it.
 */
#include "base/fd.h"

#include <unistd.h>

namespace base {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace base
