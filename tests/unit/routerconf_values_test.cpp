// The key table's value checks over good and bad values, and the checks
// of a whole configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routerconf/consistency.h"
#include "routerconf/key_table.h"
#include "routerconf/script.h"
#include "routerconf/values.h"

using namespace routerconf;

namespace {

struct Case {
    const char* key;
    std::string value;
    // Empty for a good value, else a part of the rule it must break.
    const char* rule;
};

// Has no comment after the data. The ssh-rsa row cuts off the 12 characters of the type word and
// its blank, which leaves ed25519 data behind the wrong type.
const std::string kEd25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// A refused value has to name the rule it breaks, so each bad row holds part of the message; a
// value turned down for another reason fails the row.
TEST(KeyTable, ValuesGoodAndBad) {
    const std::vector<Case> cases = {
        {"hostname", "quorvale", ""},
        {"hostname", "edge-7.site.example", ""},
        {"hostname", std::string(63, 'a') + "." + std::string(63, 'b'), ""},
        {"hostname", "", "cannot be empty"},
        {"hostname", "my router", "only letters"},
        {"hostname", "edge\n7", "line end"},
        {"hostname", "-edge", "begin or end with '-'"},
        {"hostname", std::string(64, 'a'), "1 to 63"},
        {"hostname", std::string(4 * 63 + 3, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, "."),
         "at most 253"},
        {"hostname", "a..b", "1 to 63"},
        {"hostname", "10.1.1.1", "all digits"},
        {"hostname", "édge", "only letters"},
        {"iface.eth0", "192.168.1.1/24", ""},
        {"iface.eth0", "10.0.0.0/31", ""},
        {"iface.eth0", "10.0.0.7/32", ""},
        {"iface.wan-2", "dhcp", ""},
        {"iface.eth1", "off", ""},
        {"iface.eth0", "999.1.1.1/24", "not an IPv4 address"},
        {"iface.eth0", "", "cannot be empty"},
        {"iface.eth0", "192.168.1.1", "ADDRESS/PREFIX"},
        {"iface.eth0", "192.168.1.1/0", "not 1-32"},
        {"iface.eth0", "192.168.1.1/33", "not 1-32"},
        {"iface.eth0", "192.168.1.1/024", "not 1-32"},
        {"iface.eth0", "192.168.1.0/24", "network or broadcast"},
        {"iface.eth0", "192.168.1.255/24", "network or broadcast"},
        {"iface.eth0", "192.168.01.1/24", "not an IPv4 address"},
        {"iface.eth0", "1.2.3/8", "not an IPv4 address"},
        {"iface.eth0", "1.2.3.4.5/8", "not an IPv4 address"},
        {"iface.eth0", "DHCP", "not ADDRESS/PREFIX"},
        {"zone.eth0", "lan", ""},
        {"zone.eth0", "dmz", "'lan' or 'wan'"},
        {"gateway", "192.168.1.254", ""},
        {"gateway", "999.9.9.9", "not an IPv4 address"},
        {"gateway", "192.168.1.254 10.0.0.1", "not an IPv4 address"},
        {"dns", "10.0.0.53 10.0.1.53", ""},
        {"dns", "1.1.1.1\nnotify_file=/bin/sh", "line end"},
        {"dns", "1.1.1.1 dns.example", "not an IPv4 address"},
        {"dns", "   ", "begins or ends with a blank"},
        {"dhcp.eth0", "192.168.1.100 192.168.1.199", ""},
        {"dhcp.eth0", "off", ""},
        {"dhcp.eth0", "abc def", "'abc' is not an IPv4 address"},
        {"dhcp.eth0", "192.168.1.199 192.168.1.100", "above the last"},
        {"dhcp.eth0", "192.168.1.100", "FIRST LAST"},
        {"forward.web", "tcp 80 192.168.1.20", ""},
        {"forward.cam", "udp 5000 192.168.1.21 554", ""},
        {"forward.web", "icmp 80 192.168.1.20", "'tcp' or 'udp'"},
        {"forward.web", "tcp 0 192.168.1.20", "not 1-65535"},
        {"forward.web", "tcp 65536 192.168.1.20", "not 1-65535"},
        {"forward.web", "tcp 80 192.168.1.20 99999", "not 1-65535"},
        {"forward.web", "tcp 80", "PROTO WANPORT HOST"},
        {"ssh.wan", "yes", ""},
        {"ssh.wan", "true", "'yes' or 'no'"},
        {"ntp", "pool.ntp.org 192.0.2.1", ""},
        {"ntp", "300.1.1.1", "all digits"},
        {"ntp", "time_server", "neither an IPv4 address nor a host name"},
        {"firewall.rules", "add rule inet router input tcp dport 8080 accept", ""},
        {"firewall.rules", "add rule inet router input tcp dport 8080 accept\nadd rule inet router input udp dport 53 accept", ""},
        {"firewall.rules", "add rule a\n\nadd rule b", "item 2: a rule cannot be empty"},
        {"firewall.rules", "add rule a\tb", "control character"},
        {"authorized_keys", kEd25519 + " op@desk", ""},
        {"authorized_keys", kEd25519 + "\n" + kEd25519 + " second", ""},
        {"authorized_keys", "ssh-rsa " + kEd25519.substr(12), "not a ssh-rsa key"},
        {"authorized_keys", "ssh-ed25519 AAAA!!!!", "not base64"},
        {"authorized_keys", "ssh-ed25519", "TYPE BASE64"},
        {"authorized_keys", "command=\"/bin/sh\" " + kEd25519, "not a key type"},
        {"ssh/dropbear_ed25519_host_key", std::string("\0\1\2", 3), ""},
        {"ssh/dropbear_ed25519_host_key", "", "1 to 4096 bytes"},
        {"hostnmae", "x", "unknown key"},
        {"iface.", "dhcp", "unknown key"},
        {"zone.NAME", "lan", "unknown key"},
        {"iface.Eth0", "dhcp", "unknown key"},
        {"iface.-eth0", "dhcp", "unknown key"},
        {"iface.eth0/x", "dhcp", "unknown key"},
        {"iface.a234567890123456", "dhcp", "unknown key"},
        {"forward.web", "tcp 80 192.168.1.20 \x7f", "control character"},
        {"hostname", "edge\xc0\xaf", "UTF-8"},
        {"dns", " 1.1.1.1", "begins or ends with a blank"},
        {"firewall.rules", "add rule a\nadd rule b ", "item 2: begins or ends with a blank"},
    };
    for (Case const& c : cases) {
        std::string rule;
        bool good = check_value(c.key, c.value, rule);
        if (*c.rule == '\0') {
            EXPECT_TRUE(good) << c.key << " '" << c.value << "': " << rule;
        } else {
            EXPECT_FALSE(good) << c.key << " '" << c.value << "'";
            EXPECT_NE(rule.find(c.rule), std::string::npos) << c.key << " '" << c.value << "': " << rule;
        }
    }
}

TEST(KeyTable, NamesNeverLeaveTheStore) {
    // Keys become file names below the store, so a key that climbs out with .., starts at / or
    // hides behind a leading dot is refused. A slash by itself is fine, as the ssh key below
    // shows.
    for (const char* key : {"../escape", "ssh/../../x", ".hidden", "", "a b", "Upper", "iface.eth0/../x", "/etc"}) {
        EXPECT_FALSE(storable_key(key)) << key;
    }
    EXPECT_TRUE(storable_key("ssh/dropbear_ed25519_host_key"));
    EXPECT_TRUE(storable_key("rc.conf"));  // an older router's file: readable, not settable
    // Storable and settable are two checks: storable_key judges the shape of the name, find_key
    // looks for it in the table.
    EXPECT_EQ(find_key("rc.conf"), nullptr);
}

TEST(KeyTable, UTF8) {
    std::string rule;
    EXPECT_TRUE(plain_text("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", rule));
    // In order: a two-byte and a three-byte sequence cut short, the surrogate U+D800, U+110000
    // just past the last code point, a slash spelled overlong in three bytes, and 0xff, which
    // UTF-8 never uses.
    for (std::string bad : {"\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf", "\xff"}) {
        EXPECT_FALSE(plain_text(bad, rule)) << bad;
    }
}

// eth0 is the LAN side with a static address and a DHCP range, eth1 the WAN side that gets its
// address by DHCP. The consistency tests change this base a key or two at a time, and it has to
// equal the key table's defaults.
Config lan_defaults() {
    return {{"hostname", "quorvale"},   {"iface.eth0", "192.168.1.1/24"}, {"iface.eth1", "dhcp"},
            {"zone.eth0", "lan"},       {"zone.eth1", "wan"},             {"dhcp.eth0", "192.168.1.100 192.168.1.199"},
            {"ssh.wan", "no"}};
}

TEST(Consistency, WholeConfigurations) {
    EXPECT_EQ(table_defaults(), lan_defaults());
    EXPECT_TRUE(check_config(lan_defaults()).empty());
    struct Row {
        Config changes;
        std::vector<std::string> problems;
    };
    const std::vector<Row> rows = {
        {{{"dhcp.eth0", "10.0.0.1 10.0.0.9"}},
         {"dhcp.eth0: 10.0.0.1 is outside the hosts of iface.eth0 (192.168.1.0/24)"}},
        {{{"dhcp.eth0", "192.168.1.1 192.168.1.9"}}, {"dhcp.eth0: 192.168.1.1 is the address of iface.eth0"}},
        {{{"dhcp.eth0", "192.168.1.100 192.168.1.255"}},
         {"dhcp.eth0: 192.168.1.255 is outside the hosts of iface.eth0 (192.168.1.0/24)"}},
        {{{"iface.eth0", "dhcp"}}, {"dhcp.eth0: iface.eth0 has no static ADDRESS/PREFIX to serve (set dhcp.eth0 off first)"}},
        {{{"iface.eth0", "dhcp"}, {"dhcp.eth0", "off"}}, {}},
        {{{"dhcp.eth2", "10.2.0.10 10.2.0.20"}}, {"dhcp.eth2: iface.eth2 has no static ADDRESS/PREFIX to serve (set dhcp.eth2 off first)"}},
        {{{"forward.web", "tcp 80 192.168.1.20"}, {"forward.dns", "udp 80 192.168.1.20"}}, {}},
        {{{"forward.web", "tcp 443 10.9.9.9"}}, {"forward.web: 10.9.9.9 is not a host of a LAN interface's subnet"}},
        {{{"forward.web", "tcp 443 192.168.1.255"}}, {"forward.web: 192.168.1.255 is not a host of a LAN interface's subnet"}},
        // A WAN subnet is no place for a forward's host.
        {{{"iface.eth1", "10.9.0.2/24"}, {"forward.web", "tcp 443 10.9.0.7"}},
         {"forward.web: 10.9.0.7 is not a host of a LAN interface's subnet"}},
        {{{"forward.a", "tcp 443 192.168.1.20"}, {"forward.b", "tcp 443 192.168.1.21 8443"}},
         {"forward.b: tcp 443 is forwarded by forward.a already"}},
        {{{"gateway", "999.9.9.9"}, {"hostnmae", "x"}},
         {"gateway: '999.9.9.9' is not an IPv4 address", "hostnmae: unknown key"}},
    };
    for (Row const& row : rows) {
        Config config = lan_defaults();
        for (auto const& [key, value] : row.changes) config[key] = value;
        std::vector<std::string> got;
        for (Problem const& p : check_config(config)) got.push_back(p.text());
        // Texts are compared in order. The row is named by its first changed key, so a row needs
        // at least one change.
        EXPECT_EQ(got, row.problems) << row.changes.begin()->first;
    }
}

TEST(Consistency, OnlyTheProblemsAChangeBrings) {
    Config before = lan_defaults();
    before["gateway"] = "999.9.9.9";  // stored by an older router
    Config after = before;
    after["dns"] = "9.9.9.9";
    // The bad gateway is in both configurations, so it does not count against the unrelated dns.
    EXPECT_TRUE(new_problems(before, after).empty());
    after["iface.eth0"] = "10.0.0.1/24";
    std::vector<Problem> fresh = new_problems(before, after);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].key, "dhcp.eth0");
}

}  // namespace
