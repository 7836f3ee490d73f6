// The checks of a whole configuration: every value against the key table,
// and the values that must agree with one another (a DHCP range inside its
// interface's subnet, a forward's host inside a LAN subnet...).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace routerconf {

// Every key with its value (the store's, else the default's).
using Config = std::map<std::string, std::string>;

// One problem: the key it is about and the rule broken.
struct Problem {
    std::string key;
    std::string rule;
    bool operator==(Problem const&) const = default;
    // "KEY: rule".
    std::string text() const { return key + ": " + rule; }
};

// Every problem of config, values first, in key order.
std::vector<Problem> check_config(Config const& config);

// The problems of after that before does not have: what a change brings.
// A change is refused for these only, so that a stored value which newer
// checks refuse never blocks an unrelated change.
std::vector<Problem> new_problems(Config const& before, Config const& after);

}  // namespace routerconf
