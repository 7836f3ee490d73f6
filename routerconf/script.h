// The configuration script: router-config's own commands, one a line.
//
//   # a comment; blank lines are ignored
//   set KEY VALUE...      a key's value (for a list key, one item)
//   add KEY ITEM          one item of a list key; the script's items of a
//                         key make its whole list
//   binary KEY BASE64     a value in bytes (the ssh host key)
//   unset KEY             the key back to its default
//
// UTF-8 text without control characters, at most kScriptLimit bytes; each
// key once (a list key in as many add lines as it has items). A script is
// parsed and checked whole, then applied all or nothing.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "routerconf/consistency.h"
#include "routerconf/store.h"

namespace routerconf {

inline constexpr std::size_t kScriptLimit = 256 * 1024;

// One refusal: the line (from 1; 0 for the script as a whole) and the rule.
struct ScriptError {
    int line = 0;
    std::string rule;
    // "NAME:LINE: rule", or "NAME: rule" for line 0.
    std::string text(std::string const& name) const;
};

// A parsed script: the change it makes and the line of each key in it.
struct Script {
    Change change;
    std::map<std::string, int> line_of;
    // The number of settings (keys the script sets or unsets).
    std::size_t settings() const { return change.size(); }
};

// Parses and checks text whole against the key table; every value checked
// as router-config set checks it. False with every error found (at most
// a screenful), script then undefined.
bool parse_script(std::string_view text, Script& script, std::vector<ScriptError>& errors);

// The problems the script's change brings to the configuration before
// (see new_problems), as errors on the line of the key concerned, or of
// the script key that shares its NAME, or 0.
std::vector<ScriptError> consistency_errors(Script const& script, Config const& before, Config const& after);

// The configuration the router's packages install (the key table's
// defaults): what a script is checked against away from a router.
Config table_defaults();

// The script that remakes stored (a store's own keys, not defaults): set
// and add lines, the ssh host key only with host_key. A stored key the
// table does not know, or whose value it refuses, is left out and named
// in skipped ("KEY: rule").
std::string export_script(Config const& stored, bool host_key, std::vector<std::string>& skipped);

}  // namespace routerconf
