// opk's commands on configuration scripts (FILE.scr): signing one and
// checking one, beside the same commands on packages.
#pragma once

#include <string>

#include "libinstall/signature.h"

// True when path names a configuration script (it ends in ".scr").
bool is_script_path(std::string const& path);

// Signs the script at path with key; prints the outcome. True when signed.
bool sign_script(std::string const& path, libinstall::SecretKey const& key);

// Checks the script at path whole (its lines and values) and lists its
// signers; with trust, also requires a valid signature by one of its keys.
// Prints the outcome; true when good.
bool verify_script_file(std::string const& path, libinstall::TrustedKeys const* trust);
