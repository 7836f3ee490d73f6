// The checks of single values: IPv4 addresses and subnets, host names,
// ports, and the value of each kind of key. Each check returns true for a
// good value and otherwise false with the rule broken, in words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace routerconf {

// An IPv4 address as a number (host order), parsed from strict dotted
// quad: four decimal parts of 0-255 without leading zeros.
bool parse_ipv4(std::string_view text, std::uint32_t& address);
std::string ipv4_text(std::uint32_t address);

// ADDRESS/PREFIX of an interface.
struct Subnet {
    std::uint32_t address = 0;
    int prefix = 0;
    std::uint32_t mask() const { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
    // True when a is inside the subnet and usable by a host (not its
    // network or broadcast address where the prefix is below 31).
    bool holds_host(std::uint32_t a) const;
};
bool parse_subnet(std::string_view text, Subnet& subnet, std::string& rule);

// The blank-separated words of a value (runs of blanks are one gap).
std::vector<std::string_view> words_of(std::string_view value);

// True when text is valid UTF-8 without control characters (below 0x20,
// and 0x7f) and without a blank at either end; otherwise the rule broken.
bool plain_text(std::string_view text, std::string& rule);

// An RFC 1123 host name: labels of letters, digits and '-' (not first or
// last), 1 to 63 each, at most 253 in all; a last label of digits only
// is refused, since such a name reads as an address.
bool check_host_name(std::string_view value, std::string& rule);

// The value checks of the key table.
bool check_interface(std::string_view value, std::string& rule);
bool check_zone(std::string_view value, std::string& rule);
bool check_address(std::string_view value, std::string& rule);
bool check_address_list(std::string_view value, std::string& rule);
bool check_dhcp_range(std::string_view value, std::string& rule);
bool check_forward(std::string_view value, std::string& rule);
bool check_yes_no(std::string_view value, std::string& rule);
bool check_server_list(std::string_view value, std::string& rule);
bool check_firewall_rule(std::string_view value, std::string& rule);
bool check_ssh_public_key(std::string_view value, std::string& rule);
bool check_host_key(std::string_view value, std::string& rule);

// A forward's parts, from a value check_forward accepted.
struct Forward {
    std::string proto;
    int wan_port = 0;
    std::uint32_t host = 0;
    int port = 0;
};
bool parse_forward(std::string_view value, Forward& forward);

// Checks value as key takes it: the key must be in the table; a list's
// items (one a line) are checked one by one, and a text value must be
// plain text. False with "rule" for the first problem.
bool check_value(std::string_view key, std::string_view value, std::string& rule);

}  // namespace routerconf
