// An input stream over a file descriptor, with a 64 KiB buffer; large
// reads through rdbuf()->sgetn go straight into the caller's memory.
#pragma once

#include <sys/types.h>

#include <istream>
#include <memory>
#include <streambuf>

#include "libinstall/digest.h"

namespace libinstall {

// The stream buffer; it does not own the descriptor. With a tap, every
// byte read from the descriptor is added to it in order (read ahead
// included), so that the tap's digest is that of the bytes the reader saw.
class FdInputBuffer : public std::streambuf {
public:
    explicit FdInputBuffer(int fd, Sha256* tap = nullptr);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char_type* data, std::streamsize count) override;

private:
    static constexpr std::size_t kSize = 64 * 1024;
    ssize_t take(char* data, std::size_t count);

    int fd_;
    Sha256* tap_;
    std::unique_ptr<char[]> buffer_;
};

// A std::istream reading descriptor fd (for instance 0, standard input).
// The descriptor stays open when the stream is destroyed.
class FdInputStream : public std::istream {
public:
    explicit FdInputStream(int fd, Sha256* tap = nullptr);

private:
    FdInputBuffer buffer_;
};

}  // namespace libinstall
