// Streaming reader of a tar archive that hashes every byte it consumes, so
// that a digest sealing the archive can be checked at its end without a
// second pass. Memory use is one fixed ring, whatever the archive size;
// the hashing runs on a thread of the reader's own (see HashedInput).
#pragma once

#include <istream>
#include <memory>
#include <string>

#include <sys/types.h>

#include "libinstall/digest.h"
#include "libinstall/hashed_input.h"
#include "libinstall/tar_format.h"

namespace libinstall {

class TarReader {
public:
    // threaded false keeps the hashing on the calling thread.
    explicit TarReader(std::istream& in, bool threaded = true);

    // Reads the headers of the next member (pax 'x' records and GNU long
    // names applied, 'g' records skipped), first skipping what is left of
    // the current member's data. 1 with entry set, 0 at the end-of-archive
    // marker, -1 on a malformed or truncated archive (error() says why).
    int next(TarEntry& entry);

    // The next piece of the current member's data: its length, with *data
    // pointing into the reader's buffer until the next call; 0 once all
    // data was handed out; -1 when the archive ends early.
    ssize_t data_piece(const char** data);

    // The digest of every byte before the current member's first header
    // block (its pax record, when it has one); waits for the hashing.
    Sha256 const& digest_before_member() { return input_.digest_at_mark(); }
    // The offset in the archive of that same first header block.
    std::uint64_t offset_before_member() const { return offset_before_member_; }

    // After the end-of-archive marker: true when only zero bytes follow up
    // to the end of the input.
    bool only_zeros_follow();

    std::string const& error() const { return error_; }

private:
    bool skip(std::uint64_t n);
    bool fail(std::string why);
    bool read_block(const char** block);
    bool read_extension(std::uint64_t size, std::string& text);
    bool apply_pax(std::string const& records, TarEntry& overrides, unsigned& set);

    HashedInput input_;
    std::uint64_t data_left_ = 0;  // of the current member
    std::size_t padding_left_ = 0;
    std::uint64_t offset_before_member_ = 0;
    std::string error_;
};

}  // namespace libinstall
