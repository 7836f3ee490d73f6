// The order of package versions, by which an upgrade tells newer from older.
#pragma once

#include <string_view>

namespace upgrade {

// Compares two versions: negative when a is older than b, 0 when they are
// the same version, positive when a is newer. Each is read as alternating
// runs of digits and of other characters, compared run by run: digit runs
// as numbers (so 1.10 follows 1.9 and 1.01 equals 1.1), other runs
// character by character, where '~' comes before anything, even the end
// (1.0~rc1 precedes 1.0), and letters before other characters. A version
// that goes on where the other ends is the newer one (1.0.1 after 1.0).
int compare_versions(std::string_view a, std::string_view b);

}  // namespace upgrade
