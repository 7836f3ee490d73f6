// Applying a configuration script to a router's store: trust, parse,
// checks against the store, then the change all or nothing. Shared by
// router-config import and the first start after an installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libinstall/signature.h"
#include "routerconf/script.h"
#include "routerconf/store.h"

namespace routerconf {

// Where a router keeps what a script touches.
struct RouterPaths {
    Store store;
    std::string services;  // the start scripts, for the checks only the router makes
    std::string keys;      // trusted public keys (*.pub)
};

// What became of one script.
struct Outcome {
    bool applied = false;
    // The script carried a valid signature by a trusted key.
    bool trusted_signature = false;
    std::size_t settings = 0;
    // The refusals, each "NAME:LINE: rule" (or "NAME: rule").
    std::vector<std::string> reasons;
    Change change;
};

// Checks the script text (named name in messages) whole and applies it.
// When router.keys holds keys, the script must carry a valid signature by
// one of them unless allow_unsigned, or change nothing at all (an empty
// script). Refused scripts change nothing.
// also_trusted, when not null, holds keys taken for this script alone
// besides router.keys (a signature is then required by one of either).
Outcome apply_script(RouterPaths const& router, std::string_view text, std::string const& name, bool allow_unsigned,
                     libinstall::TrustedKeys const* also_trusted = nullptr);

// Checks a script away from a router: trust (only when trust is not
// null: a valid signature by one of its keys), its lines, and its
// consistency over the key table's defaults. Every reason, each
// "NAME:LINE: rule"; empty when the router would take it (but for what
// only the router checks).
std::vector<std::string> verify_script(std::string_view text, std::string const& name,
                                       libinstall::TrustedKeys const* trust);

}  // namespace routerconf
