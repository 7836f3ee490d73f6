/*
 * Holds the table that ties each configuration key to its form, its check and the services that
 * read it, with the lookups over it. A pattern is either a whole key or a family ending in
 * ".NAME"; find_key and key_name walk the table in order and stop at the first match. find_key
 * returns a pointer into the table, while key_name returns a view into the caller's own text.
 */
#include "routerconf/key_table.h"

#include "routerconf/values.h"

namespace routerconf {

namespace {

bool check_hostname_key(std::string_view value, std::string& rule) { return check_host_name(value, rule); }

}  // namespace

// Built on the first call and constant afterwards, so KeySpec pointers into it stay good while the
// program runs. Entries fill KeySpec by position, so its fields cannot be reordered without
// changing them, and router_check stays false where it is left out.
std::vector<KeySpec> const& key_table() {
    static const std::vector<KeySpec> table = {
        {"hostname", Form::single, "an RFC 1123 host name (labels of letters, digits, '-', 1-63 each, at most 253 in all)",
         check_hostname_key, {"dhcp"}, {"hostname quorvale"}},
        {"iface.NAME", Form::single,
         "ADDRESS/PREFIX (IPv4, prefix 1-32, not the network or broadcast address below /31), 'dhcp' or 'off'",
         check_interface, {"network", "firewall", "dhcp"}, {"iface.eth0 192.168.1.1/24", "iface.eth1 dhcp"}},
        {"zone.NAME", Form::single, "'lan' or 'wan': the interface's role", check_zone, {"firewall", "network", "dhcp"},
         {"zone.eth0 lan", "zone.eth1 wan"}},
        {"gateway", Form::single, "an IPv4 address: the default route (otherwise the DHCP lease's)", check_address,
         {"network"}, {}},
        {"dns", Form::single, "IPv4 addresses separated by blanks: the upstream name servers (otherwise the lease's)",
         check_address_list, {"network", "dhcp"}, {}},
        {"dhcp.NAME", Form::single,
         "'FIRST LAST' (IPv4, inside the subnet of iface.NAME, neither its own address) or 'off'", check_dhcp_range,
         {"dhcp"}, {"dhcp.eth0 192.168.1.100 192.168.1.199"}},
        {"forward.NAME", Form::single,
         "'PROTO WANPORT HOST [PORT]': tcp or udp, ports 1-65535, HOST inside a LAN interface's subnet", check_forward,
         {"firewall"}, {}},
        {"ssh.wan", Form::single, "'yes' or 'no': ssh also open on the WAN (rate limited)", check_yes_no, {"firewall"},
         {"ssh.wan no"}},
        {"ntp", Form::single, "host names or IPv4 addresses separated by blanks: the time servers (otherwise the lease's)",
         check_server_list, {"time"}, {}},
        {"firewall.rules", Form::list, "a list of nft commands, one a line, applied after the zones' ruleset",
         check_firewall_rule, {"firewall"}, {}, true},
        {"authorized_keys", Form::list, "a list of ssh public keys, one a line: 'TYPE BASE64 [COMMENT]'",
         check_ssh_public_key, {"ssh"}, {}},
        {"ssh/dropbear_ed25519_host_key", Form::binary, "the ssh host key (bytes; made on the first start)",
         check_host_key, {"ssh"}, {}},
    };
    return table;
}

bool name_valid(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    // Reading name[0] relies on the empty name having been refused above.
    return name[0] != '.' && name[0] != '_' && name[0] != '-';
}

// Does not call name_valid, so a malformed name is returned as it stands. The text behind key must
// outlive the result.
std::string_view key_name(std::string_view key) {
    for (KeySpec const& spec : key_table()) {
        std::string_view pattern = spec.pattern;
        if (pattern.size() < 5 || pattern.substr(pattern.size() - 5) != ".NAME") continue;
        // Dropping four characters keeps the dot: "iface.NAME" becomes "iface.", and "iface.eth0"
        // then gives "eth0". A bare "iface." is no longer than the prefix and gives no name.
        std::string_view prefix = pattern.substr(0, pattern.size() - 4);
        if (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix) return key.substr(prefix.size());
    }
    return {};
}

KeySpec const* find_key(std::string_view key) {
    for (KeySpec const& spec : key_table()) {
        std::string_view pattern = spec.pattern;
        bool family = pattern.size() > 5 && pattern.substr(pattern.size() - 5) == ".NAME";
        // A family's pattern itself ("iface.NAME") is no key.
        if (!family) {
            if (pattern == key) return &spec;
            continue;
        }
        std::string_view prefix = pattern.substr(0, pattern.size() - 4);
        // Stricter than key_name: "iface.ETH0" is an unknown key here, though key_name gives
        // "ETH0" for it.
        if (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix &&
            name_valid(key.substr(prefix.size()))) {
            return &spec;
        }
    }
    return nullptr;
}

bool storable_key(std::string_view key) {
    // Known keys pass before the character test, which is what lets
    // "ssh/dropbear_ed25519_host_key" through with its slash. An unknown key with a slash is
    // refused by the loop.
    if (find_key(key)) return true;
    if (key.empty() || key[0] == '.') return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace routerconf
