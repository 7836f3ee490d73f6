// The record of an upgrade that travels inside its configuration script,
// as comment lines "# upgrade: TEXT", so that the first start after the
// reinstallation can log what the upgrade did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace routerconf {

inline constexpr char kUpgradeRecordPrefix[] = "# upgrade: ";
// The log the first start appends the record and its result to.
inline constexpr char kUpgradeLog[] = "/var/log/upgrade.log";

// lines as script comments, each prefixed and ended by a line end; line
// ends and other control characters inside a line become '?'.
std::string upgrade_record_comments(std::vector<std::string> const& lines);

// The record lines script carries, prefix removed, in order.
std::vector<std::string> upgrade_record_in(std::string_view script);

}  // namespace routerconf
