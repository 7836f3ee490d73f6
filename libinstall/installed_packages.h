// The packages installed below a root, as the package database records
// them (var/pdb/NAME/PKGINFO): what an upgrade compares new packages with.
#pragma once

#include <string>
#include <vector>

#include "libinstall/package_info.h"

namespace libinstall {

// Reads the record of every package installed below root, sorted by name.
// True with packages filled (empty when there is no database); false with
// why for a database that cannot be read, or a record that is damaged or
// names another package than its directory.
bool installed_packages(std::string const& root, std::vector<PackageInfo>& packages, std::string& why);

}  // namespace libinstall
