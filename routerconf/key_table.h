// The router's configuration keys, declared once: what each value takes,
// its form (one line, a list of lines, or bytes) and the services that
// read it. router-config, the script parser and the host-side checks all
// use this table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace routerconf {

// How a value is held: one line, a list of lines (one item a line), or
// bytes that only a script carries (in base64).
enum class Form { single, list, binary };

// The check of one value (or of one item of a list key): true when the
// value is good, otherwise false with the rule it breaks.
using ValueCheck = bool (*)(std::string_view value, std::string& rule);

// One entry of the table. A pattern ends in ".NAME" when the key is a
// family (iface.eth0, iface.eth1...); NAME then follows name_valid.
struct KeySpec {
    std::string_view pattern;
    Form form;
    // What the value takes, in words, for help and for refusals.
    std::string_view takes;
    ValueCheck check;
    // The services restarted when the value changes, in this order.
    std::vector<std::string_view> services;
    // The values the router's packages install as defaults for this key
    // ("KEY VALUE" per entry), for checks made away from a router.
    std::vector<std::string_view> defaults;
    // True when the running router must also check the value (through
    // its service's "check" command).
    bool router_check = false;
};

// Every key, in the order help lists them.
std::vector<KeySpec> const& key_table();

// The entry for key, or null when the table has none (an unknown key).
KeySpec const* find_key(std::string_view key);

// True for an interface or forward NAME: 1 to 15 of a-z 0-9 . _ -,
// beginning with a letter or a digit.
bool name_valid(std::string_view name);

// True when key may name a file of the store at all: one or more of
// a-z 0-9 . _ -, not beginning with '.', or a known key. Names that pass
// never leave the store (no '/', no "..", no hidden file).
bool storable_key(std::string_view key);

// The key's NAME part ("eth0" of "iface.eth0"), or empty when the key has
// no such part.
std::string_view key_name(std::string_view key);

}  // namespace routerconf
