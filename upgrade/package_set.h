// The checks of a set of new packages against the running system before an
// upgrade writes anything: each package whole and trusted, the set complete,
// no version older than the installed one unless that is asked for.
#pragma once

#include <string>
#include <vector>

#include "libinstall/package_info.h"

namespace upgrade {

// One package name: its installed version and its version in the new set
// (either empty where there is none).
struct VersionChange {
    std::string name;
    std::string installed;
    std::string offered;
};

// What the checks found.
struct SetCheck {
    // Every package of the new set or of the running system, by name.
    std::vector<VersionChange> changes;
    // One line per reason the upgrade cannot go ahead; empty when it can.
    std::vector<std::string> refusals;
    // The new packages, read and checked, in the order they are installed.
    std::vector<PackageFile> packages;
};

// Reads each of files whole, held to the process's trust (set_process_trust),
// and checks the set against installed (the running system's records):
// every file a valid package, no name twice, a "system" package among them,
// every dependency within the set, and none older than its installed
// version unless allow_downgrade.
SetCheck check_package_set(std::vector<std::string> const& files, std::vector<PackageInfo> const& installed,
                           bool allow_downgrade);

}  // namespace upgrade
