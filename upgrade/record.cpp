/*
 * Formats the change list as plain lines, time and source first, and hands them to routerconf to
 * become comments.
 */
#include "upgrade/record.h"

#include "routerconf/upgrade_record.h"

namespace upgrade {

std::string upgrade_record(std::string const& source, std::vector<VersionChange> const& changes, std::time_t when) {
    char stamp[32];
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::vector<std::string> lines{std::string(stamp) + " from " + source};
    for (VersionChange const& change : changes) {
        // A package found only in the new set, offered at 1.2, reads "NAME - -> 1.2".
        lines.push_back(change.name + " " + (change.installed.empty() ? "-" : change.installed) + " -> " +
                        (change.offered.empty() ? "-" : change.offered));
    }
    return routerconf::upgrade_record_comments(lines);
}

}  // namespace upgrade
