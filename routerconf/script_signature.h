// Signatures of configuration scripts, kept readable: trailing comment
// lines "# ed25519 KEYID SIGNATURE", each the Ed25519 signature (base64)
// by that key of the exact bytes before the first of them. The lines are
// comments, so a signed script parses as the unsigned one does.
#pragma once

#include <string>
#include <string_view>

#include "libinstall/signature.h"

namespace routerconf {

// A script split at its signature lines: the signed bytes, and the lines
// in the form of a package's signature member ("ed25519 KEYID SIG\n"
// each), empty when unsigned.
struct SignedText {
    std::string_view body;
    std::string signatures;
};
SignedText split_signatures(std::string_view text);

// text with key's signature: a line end added to the body when it lacks
// one, an earlier signature by the same key replaced, others kept (they
// then sign different bytes only if the body changed: it did not).
std::string sign_script_text(std::string_view text, libinstall::SecretKey const& key);

// Signs the script file at path with key, written aside and renamed, its
// mode kept. False with why.
bool sign_script_file(std::string const& path, libinstall::SecretKey const& key, std::string& why);

// True when text carries a valid signature by one of trust's keys
// (whatever trust.required says); false with why.
bool script_signed_by(std::string_view text, libinstall::TrustedKeys const& trust, std::string& why);

}  // namespace routerconf
