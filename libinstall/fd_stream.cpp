/*
 * Reads a descriptor through a stream buffer and can feed the bytes to a Sha256 on the way. Both
 * paths, underflow for small reads and xsgetn for large ones, go through take, so the tap sees
 * each byte once and in order.
 */
#include "libinstall/fd_stream.h"

#include <cstring>

#include "base/sys.h"

namespace libinstall {

FdInputBuffer::FdInputBuffer(int fd, Sha256* tap) : fd_(fd), tap_(tap), buffer_(new char[kSize]) {
    // An empty get area makes the first read call underflow.
    setg(buffer_.get(), buffer_.get(), buffer_.get());
}

ssize_t FdInputBuffer::take(char* data, std::size_t count) {
    ssize_t n = base::read_retry(fd_, data, count);
    if (n > 0 && tap_) tap_->update(data, static_cast<std::size_t>(n));
    return n;
}

FdInputBuffer::int_type FdInputBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n = take(buffer_.get(), kSize);
    // A read error looks the same as the end of input to the caller.
    if (n <= 0) return traits_type::eof();
    setg(buffer_.get(), buffer_.get(), buffer_.get() + n);
    return traits_type::to_int_type(*gptr());
}

std::streamsize FdInputBuffer::xsgetn(char_type* data, std::streamsize count) {
    std::streamsize done = 0;
    std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
        done = std::min(buffered, count);
        std::memcpy(data, gptr(), static_cast<std::size_t>(done));
        gbump(static_cast<int>(done));
    }
    while (done < count) {
        std::streamsize want = count - done;
        // The buffer is empty whenever a direct read is made, so no byte is overtaken.
        if (static_cast<std::size_t>(want) < kSize) {
            if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
            std::streamsize take = std::min(want, static_cast<std::streamsize>(egptr() - gptr()));
            std::memcpy(data + done, gptr(), static_cast<std::size_t>(take));
            gbump(static_cast<int>(take));
            done += take;
        } else {
            ssize_t n = take(data + done, static_cast<std::size_t>(want));
            if (n <= 0) break;
            done += n;
        }
    }
    return done;
}

// The base is built before buffer_ exists, so the buffer is attached afterwards, which also clears
// the error state a null buffer set.
FdInputStream::FdInputStream(int fd, Sha256* tap) : std::istream(nullptr), buffer_(fd, tap) { rdbuf(&buffer_); }

}  // namespace libinstall
