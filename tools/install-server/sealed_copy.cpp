#include "sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "base/sys.h"

namespace {

// What a copy is read in.
constexpr size_t kCopyStep = 1 << 20;

// memfd_create(2) of a memfd that can be sealed, closed on exec.
// Descriptor or -1.
[[nodiscard]] int create_sealable_memfd(const char* name) {
    return ::memfd_create(name, MFD_ALLOW_SEALING | MFD_CLOEXEC);
}

// fcntl(2) F_ADD_SEALS. True when the seals are in place.
[[nodiscard]] bool add_seals(int fd, int seals) { return ::fcntl(fd, F_ADD_SEALS, seals) == 0; }

// posix_fadvise(2) POSIX_FADV_DONTNEED over the whole file: its cached
// pages may go. True when the advice was taken.
[[nodiscard]] bool drop_cached_pages(int fd) { return ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0; }

}  // namespace

std::shared_ptr<const SealedCopy> SealedCopy::make(int source, uint64_t limit, base::Fd* contents) {
    base::Fd memfd(create_sealable_memfd("served-file"));
    if (!memfd.valid()) return nullptr;
    std::vector<char> buffer;
    try {
        buffer.resize(kCopyStep);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    uint64_t copied = 0;
    for (;;) {
        ssize_t got = base::pread_full(source, buffer.data(), buffer.size(), off_t(copied));
        if (got < 0) return nullptr;
        if (got == 0) break;
        if (uint64_t(got) > limit - copied) return nullptr;
        // Written at its place, the memfd's offset stays at its start.
        if (!base::pwrite_all(memfd.get(), buffer.data(), size_t(got), off_t(copied))) return nullptr;
        copied += uint64_t(got);
    }
    if (!add_seals(memfd.get(), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL)) return nullptr;
    SealedCopy copy;
    // An empty file has nothing to map.
    if (copied > 0) {
        copy.mapping_ = base::Mapping::map(memfd.get(), size_t(copied), PROT_READ, MAP_SHARED);
        if (!copy.mapping_.valid()) return nullptr;
    }
    std::shared_ptr<const SealedCopy> held;
    try {
        held = std::make_shared<const SealedCopy>(std::move(copy));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // The bytes are in memory twice otherwise, for as long as the cache
    // keeps them.
    (void)drop_cached_pages(source);
    *contents = std::move(memfd);
    return held;
}

const SealedCopies::Checked* SealedCopies::find(const Identity& identity) const {
    auto found = checked_.find(identity);
    return found == checked_.end() ? nullptr : &found->second;
}

void SealedCopies::add(const Identity& identity, const Checked& checked, bool shareable) {
    used_ += checked.copy->size();
    if (shareable) checked_.emplace(identity, checked);
}

uint64_t default_seal_limit_mb(const std::string& meminfo) {
    constexpr uint64_t kMost = 1024;
    std::istringstream lines(meminfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 9, "MemTotal:") != 0) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long long kib = std::strtoull(line.c_str() + 9, &end, 10);
        if (errno != 0 || end == line.c_str() + 9) return kMost;
        uint64_t quarter = uint64_t(kib) / 1024 / 4;
        return quarter < kMost ? quarter : kMost;
    }
    return kMost;
}
