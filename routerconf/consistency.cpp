/*
 * Judges a whole configuration and lists its problems as pairs of key and rule. check_config first
 * runs each value through check_value, then the checks across keys, which pass over dhcp and
 * forward values that already failed. Those checks can therefore ignore the results of the parsers
 * they call. new_problems runs check_config on two configurations and keeps what the first one did
 * not have.
 */
#include "routerconf/consistency.h"

#include <algorithm>

#include "routerconf/key_table.h"
#include "routerconf/values.h"

namespace routerconf {

namespace {

std::string const* value_of(Config const& config, std::string const& key) {
    auto found = config.find(key);
    return found == config.end() ? nullptr : &found->second;
}

// The static subnet of interface NAME, when it has a good one.
bool static_subnet(Config const& config, std::string const& name, Subnet& subnet) {
    std::string const* value = value_of(config, "iface." + name);
    std::string rule;
    return value && parse_subnet(*value, subnet, rule);
}

bool key_has_good_value(Config const& config, std::string const& key) {
    std::string const* value = value_of(config, key);
    std::string rule;
    return value && check_value(key, *value, rule);
}

// Expects a dhcp.NAME key that is in config and whose value passed check_value: at() throws on a
// missing key, and the result of the address parse below is dropped. Adds one problem at most.
void check_dhcp(Config const& config, std::string const& key, std::vector<Problem>& problems) {
    std::string const& value = config.at(key);
    if (value == "off") return;
    std::string name(key_name(key));
    Subnet subnet;
    if (!static_subnet(config, name, subnet)) {
        problems.push_back({key, "iface." + name + " has no static ADDRESS/PREFIX to serve (set dhcp." + name +
                                     " off first)"});
        return;
    }
    std::vector<std::string_view> words = words_of(value);
    std::string net = ipv4_text(subnet.address & subnet.mask()) + "/" + std::to_string(subnet.prefix);
    for (std::string_view word : words) {
        std::uint32_t address = 0;
        (void)parse_ipv4(word, address);
        if (!subnet.holds_host(address)) {
            problems.push_back({key, std::string(word) + " is outside the hosts of iface." + name + " (" + net + ")"});
            return;
        }
        if (address == subnet.address) {
            problems.push_back({key, std::string(word) + " is the address of iface." + name});
            return;
        }
    }
}

void check_forwards(Config const& config, std::vector<Problem>& problems) {
    // Gathered in full first, because in key order the forward.* keys come before the zone.* keys
    // that decide which subnets count.
    std::vector<Subnet> lan;
    for (auto const& [key, value] : config) {
        if (key.rfind("zone.", 0) != 0 || value != "lan") continue;
        Subnet subnet;
        if (static_subnet(config, std::string(key_name(key)), subnet)) lan.push_back(subnet);
    }
    std::map<std::string, std::string> used;  // "tcp 80" -> key
    for (auto const& [key, value] : config) {
        if (key.rfind("forward.", 0) != 0 || !key_has_good_value(config, key)) continue;
        Forward forward;
        (void)parse_forward(value, forward);
        bool inside = std::any_of(lan.begin(), lan.end(), [&](Subnet const& s) { return s.holds_host(forward.host); });
        if (!inside) problems.push_back({key, ipv4_text(forward.host) + " is not a host of a LAN interface's subnet"});
        std::string port = forward.proto + " " + std::to_string(forward.wan_port);
        // emplace keeps the first entry, so of two keys with "tcp 80" the later in key order gets
        // the problem and names the earlier. A forward whose host is outside still claims its
        // port.
        auto [at, fresh] = used.emplace(port, key);
        if (!fresh) problems.push_back({key, port + " is forwarded by " + at->second + " already"});
    }
}

}  // namespace

std::vector<Problem> check_config(Config const& config) {
    std::vector<Problem> problems;
    for (auto const& [key, value] : config) {
        std::string rule;
        if (!check_value(key, value, rule)) problems.push_back({key, rule});
    }
    for (auto const& [key, value] : config) {
        if (key.rfind("dhcp.", 0) == 0 && key_has_good_value(config, key)) check_dhcp(config, key, problems);
    }
    check_forwards(config, problems);
    return problems;
}

std::vector<Problem> new_problems(Config const& before, Config const& after) {
    std::vector<Problem> old = check_config(before), now = check_config(after), fresh;
    for (Problem const& p : now) {
        // Key and rule text are compared together, so an old problem counts as new when its
        // wording changes, for instance by naming another address.
        if (std::find(old.begin(), old.end(), p) == old.end()) fresh.push_back(p);
    }
    return fresh;
}

}  // namespace routerconf
