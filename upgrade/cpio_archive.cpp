/*
 * Builds a newc archive by appending each member to one string, and closes it on a copy, so more
 * members can follow.
 */
#include "upgrade/cpio_archive.h"

#include <sys/stat.h>

#include <cstdio>

namespace upgrade {

namespace {

void pad4(std::string& bytes) { bytes.append((4 - bytes.size() % 4) % 4, '\0'); }

}  // namespace

// The header is 6 magic characters and 13 fields of 8 hex digits, 110 bytes, plus snprintf's NUL.
// For path "etc/x" with 5 data bytes, 110 + 6 = 116 needs no padding, and 121 is padded to 124.
void CpioArchive::member(std::string const& path, unsigned mode, std::string const& data) {
    char header[111];
    unsigned inode = path == "TRAILER!!!" ? 0 : next_inode_++;
    unsigned links = (mode & S_IFMT) == S_IFDIR ? 2 : 1;
    std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", inode, mode,
                  0u, 0u, links, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(path.size() + 1), 0u);
    bytes_.append(header, 110);
    bytes_.append(path);
    bytes_.push_back('\0');
    pad4(bytes_);
    bytes_.append(data);
    pad4(bytes_);
}

void CpioArchive::directory(std::string const& path, unsigned mode) { member(path, S_IFDIR | mode, {}); }

void CpioArchive::file(std::string const& path, std::string const& data, unsigned mode) {
    member(path, S_IFREG | mode, data);
}

std::string CpioArchive::finished() const {
    CpioArchive copy = *this;
    copy.member("TRAILER!!!", 0, {});
    return copy.bytes_;
}

}  // namespace upgrade
