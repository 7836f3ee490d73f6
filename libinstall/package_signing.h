// Signing package files and checking one against a set of keys.
#pragma once

#include <string>

#include "libinstall/signature.h"

namespace libinstall {

// Adds key's signature to the package file at path, replacing an earlier
// one by the same key and keeping the others. The package is verified
// first; the signed file is written beside it and renamed into place, so
// path holds the old or the new file, never a part. False with why.
bool sign_package(std::string const& path, SecretKey const& key, std::string& why);

// True when path is a valid package with a valid signature by one of
// keys.keys (whatever keys.required says: no key means no trust). False
// with the library's one-line reason otherwise. Reads the file once.
bool package_signed_by(std::string const& path, TrustedKeys const& keys, std::string& why);

}  // namespace libinstall
