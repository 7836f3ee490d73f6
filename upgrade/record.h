// What an upgrade did, as the record its script carries.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "upgrade/package_set.h"

namespace upgrade {

// The record's comment lines: the time (UTC) and source, then one line per
// package, "NAME BEFORE -> AFTER" ("-" where there is none).
std::string upgrade_record(std::string const& source, std::vector<VersionChange> const& changes, std::time_t when);

}  // namespace upgrade
