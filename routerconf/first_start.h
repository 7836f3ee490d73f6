// The first start after an installation: the configuration scripts the
// installation left at the root of the new system are applied, each all
// or nothing, before any service starts.
#pragma once

#include <cstdio>
#include <string>

#include "routerconf/script_apply.h"

namespace routerconf {

// When root holds "/CDINSTALL", "/autorun.scr" or any "/*.scr": applies
// "/autorun.scr" first, then the other "*.scr" in name order, each to
// router; prints one line per script on console and appends the same
// lines to root's "/var/log/first-start.log"; moves every script, applied
// or refused, into root's "/var/lib/first-start/" (never applied twice)
// and removes "/CDINSTALL" at the end. The keys of root's
// "/etc/opk/script-keys" (made by an upgrade for its script) are trusted
// for "/autorun.scr" alone, besides router.keys, and removed at the end
// (also when there is no script at all);
// the upgrade record that script carries is appended to root's
// "/var/log/upgrade.log" with the script's result. Never fails: what cannot be done
// is said on console, and the boot goes on. The number of scripts seen.
int first_start(std::string const& root, RouterPaths const& router, std::FILE* console);

}  // namespace routerconf
