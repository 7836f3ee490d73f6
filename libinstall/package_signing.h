// Signing package files and checking one against a set of keys.
#pragma once

#include <cstdint>
#include <string>

#include "libinstall/digest.h"
#include "libinstall/signature.h"

namespace libinstall {

// Adds key's signature to the package file at path, replacing an earlier
// one by the same key and keeping the others. The package is verified
// first; the signed file replaces it as replace_file does (a symbolic link
// is followed, its target's path into target unless null; owner and mode
// kept). False with why.
bool sign_package(std::string const& path, SecretKey const& key, std::string& why, std::string* target = nullptr);

// True when path is a valid package with a valid signature by one of
// keys.keys (whatever keys.required says: no key means no trust). False
// with the library's one-line reason otherwise. Reads the file once.
bool package_signed_by(std::string const& path, TrustedKeys const& keys, std::string& why);

// What one reading of a file saw: the SHA-256 of its bytes and their count.
struct FileContents {
    Sha256Digest digest{};
    std::uint64_t size = 0;
};

// Reads the file open on fd once, from its start to its end, into seen;
// when package is set, the same bytes are read as a package held to trust
// (null: a valid package is enough). So whatever was checked is exactly
// what seen describes, even if the file changes meanwhile. False with why
// when the file cannot be read or is not a valid (or trusted) package.
bool read_file_once(int fd, bool package, TrustedKeys const* trust, FileContents& seen, std::string& why);

}  // namespace libinstall
