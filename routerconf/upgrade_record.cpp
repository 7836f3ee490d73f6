/*
 * Both directions meet only in the prefix constant: one function puts it before each line, the
 * other keeps just the lines that start with it.
 */
#include "routerconf/upgrade_record.h"

namespace routerconf {

std::string upgrade_record_comments(std::vector<std::string> const& lines) {
    std::string text;
    for (std::string line : lines) {
        for (char& c : line) {
            // A line end left inside would turn the rest of the text into a script line of its
            // own.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        }
        text += kUpgradeRecordPrefix + line + "\n";
    }
    return text;
}

std::vector<std::string> upgrade_record_in(std::string_view script) {
    std::vector<std::string> lines;
    std::string_view prefix = kUpgradeRecordPrefix;
    while (!script.empty()) {
        std::size_t end = script.find('\n');
        std::string_view line = script.substr(0, end);
        if (line.substr(0, prefix.size()) == prefix) lines.emplace_back(line.substr(prefix.size()));
        // Without the npos case, end + 1 would wrap to 0 and a last line lacking its line end
        // would repeat forever.
        script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    }
    return lines;
}

}  // namespace routerconf
