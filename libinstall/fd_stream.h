// An input stream over a file descriptor, with a 64 KiB buffer; large
// reads through rdbuf()->sgetn go straight into the caller's memory.
#pragma once

#include <istream>
#include <memory>
#include <streambuf>

namespace libinstall {

// The stream buffer; it does not own the descriptor.
class FdInputBuffer : public std::streambuf {
public:
    explicit FdInputBuffer(int fd);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char_type* data, std::streamsize count) override;

private:
    static constexpr std::size_t kSize = 64 * 1024;
    int fd_;
    std::unique_ptr<char[]> buffer_;
};

// A std::istream reading descriptor fd (for instance 0, standard input).
// The descriptor stays open when the stream is destroyed.
class FdInputStream : public std::istream {
public:
    explicit FdInputStream(int fd);

private:
    FdInputBuffer buffer_;
};

}  // namespace libinstall
