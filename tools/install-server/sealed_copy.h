// Sealed in-memory copies of served files: the checks read the copy, and
// the conversations send it, so that what goes out is what was checked
// whatever becomes of the file on disk, without reading or hashing it
// again for every router.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "base/fd.h"
#include "base/mapping.h"
#include "libinstall/digest.h"

// The bytes of one file held in a sealed memfd (no write, no resize, no
// further seal), mapped read-only once; unmapped when destroyed. Move-only:
// plans share it through a shared_ptr, so that it goes with the last plan
// (and the last conversation) that names it.
class SealedCopy {
public:
    SealedCopy() = default;
    SealedCopy(SealedCopy&& other) noexcept = default;
    SealedCopy& operator=(SealedCopy&& other) noexcept = default;
    SealedCopy(const SealedCopy&) = delete;
    SealedCopy& operator=(const SealedCopy&) = delete;

    // The copied bytes (null for an empty copy) and their count.
    const uint8_t* data() const { return static_cast<const uint8_t*>(mapping_.data()); }
    uint64_t size() const { return mapping_.length(); }

    // Copies the file open on source, from its start to its end, without
    // moving its offset, into a sealed memfd mapped read-only, then tells
    // the kernel the source's cached pages are not needed (whether it
    // drops them or not). The memfd goes into contents (read from its
    // start, it gives exactly the copied bytes) and the copy is returned.
    // Null when the file holds more than limit bytes or the copy cannot be
    // made (no memfd, no memory, a seal or the mapping refused): nothing
    // is kept then, and the file is to be served from disk.
    static std::shared_ptr<const SealedCopy> make(int source, uint64_t limit, base::Fd* contents);

private:
    base::Mapping mapping_;
};

// The copies made while one plan set is checked: made while their total
// stays within limit bytes (0: none at all), one per file identity, so
// that plans naming the same file share its copy and its check.
class SealedCopies {
public:
    // What a file's check found on a copy: the copy, the size and digest of
    // its bytes.
    struct Checked {
        std::shared_ptr<const SealedCopy> copy;
        uint64_t size = 0;
        libinstall::Sha256Digest digest{};
    };
    // A file as it stood on disk (device, inode, modification time, size)
    // and whether it was checked as a package.
    using Identity = std::tuple<dev_t, ino_t, int64_t, uint64_t, bool>;

    explicit SealedCopies(uint64_t limit) : limit_(limit) {}

    // Bytes a new copy may take: 0 once the limit is reached, or when
    // copies are off.
    uint64_t room() const { return limit_ - used_; }
    bool enabled() const { return limit_ > 0; }
    // Bytes held by the copies made so far.
    uint64_t used() const { return used_; }

    // The passed check of a file of that identity, or null.
    const Checked* find(const Identity& identity) const;
    // Counts a copy whose check passed against the limit; it is shared by
    // later files of the same identity when shareable (the file did not
    // change while it was copied).
    void add(const Identity& identity, const Checked& checked, bool shareable);

private:
    uint64_t limit_;
    uint64_t used_ = 0;
    std::map<Identity, Checked> checked_;
};

// The default limit of the copies, in MiB: a quarter of the MemTotal line
// of meminfo (the text of /proc/meminfo), at most 1024; 1024 when no such
// line is found.
uint64_t default_seal_limit_mb(const std::string& meminfo);
