// Writer of a ustar archive to a descriptor, with pax records for what the
// ustar fields cannot hold (long paths and links, large sizes, owners and
// times), hashing every byte it writes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libinstall/digest.h"
#include "libinstall/tar_format.h"

namespace libinstall {

class TarWriter {
public:
    // Writes to fd, which stays open and is not owned.
    explicit TarWriter(int fd);

    // Writes a member's header (and its pax record first when needed); the
    // caller then gives exactly entry.size bytes of data for a regular file.
    // False (writing nothing) for a path or link holding a NUL byte.
    bool add_header(TarEntry const& entry);
    bool add_data(const void* data, std::size_t length);
    // Ends the member's data with its padding.
    bool end_data();
    // A regular member with its bytes, in one go.
    bool add_file(TarEntry const& entry, std::string_view bytes);
    // Writes the end-of-archive marker and flushes.
    bool finish();

    // The digest of every byte written so far.
    Sha256 const& digest() const { return hash_; }
    std::string const& error() const { return error_; }

private:
    bool put(const void* data, std::size_t length);
    bool flush();
    bool write_header(TarEntry const& entry, std::string const& name, std::string const& prefix, char flag);

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t data_written_ = 0;
    Sha256 hash_;
    std::string error_;
};

}  // namespace libinstall
