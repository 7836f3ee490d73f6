// Configuration scripts: the parser over a table of scripts, signatures,
// and applying to a store all or nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "routerconf/script.h"
#include "routerconf/script_apply.h"
#include "routerconf/script_signature.h"
#include "routerconf/store.h"

namespace fs = std::filesystem;
using namespace routerconf;

namespace {

const std::string kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl op@desk";

// Parses text as s.scr and gives its errors in their printed form. The return value and the error
// list must agree: false with an empty list, or true with errors, fails here.
std::vector<std::string> errors_of(std::string const& text) {
    Script script;
    std::vector<ScriptError> errors;
    bool good = parse_script(text, script, errors);
    EXPECT_EQ(good, errors.empty());
    std::vector<std::string> lines;
    for (ScriptError const& e : errors) lines.push_back(e.text("s.scr"));
    return lines;
}

TEST(ScriptParser, GoodScripts) {
    Script script;
    std::vector<ScriptError> errors;
    std::string text =
        "# site 7\n"
        "\n"
        "  set hostname site7   \n"
        "set dhcp.eth0 10.7.1.100   10.7.1.200\n"
        "add authorized_keys " + kKey + "\n"
        "add authorized_keys " + kKey + " second\n"
        "unset gateway\n"
        "binary ssh/dropbear_ed25519_host_key AAEC/w==\n"
        "set ntp caf\xc3\xa9.example";  // no final line end
    ASSERT_FALSE(parse_script(text, script, errors));  // café is not a host name
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 9);
    // Five bytes are replaced because é takes two in UTF-8, which leaves time.example. The second
    // parse reuses the Script of the failed first one, whose keys must not count as given already.
    text.replace(text.find("caf\xc3\xa9"), 5, "time");
    ASSERT_TRUE(parse_script(text, script, errors)) << errors[0].text("s");
    EXPECT_EQ(script.settings(), 6u);
    EXPECT_EQ(*script.change["hostname"], "site7");
    // Blanks around a value are dropped, as for hostname, but those inside it are kept as written.
    EXPECT_EQ(*script.change["dhcp.eth0"], "10.7.1.100   10.7.1.200");
    EXPECT_EQ(*script.change["authorized_keys"], kKey + "\n" + kKey + " second");
    // unset is kept in the change as a key without a value, which tells it from a key the script
    // never names.
    EXPECT_FALSE(script.change["gateway"].has_value());
    EXPECT_EQ(*script.change["ssh/dropbear_ed25519_host_key"], std::string("\0\1\2\xff", 4));
    // Two adds built this value; the line of the first is kept.
    EXPECT_EQ(script.line_of["authorized_keys"], 5);
    // A comment inside, a UTF-8 comment: fine.
    EXPECT_TRUE(errors_of("# r\xc3\xa9seau\nset hostname a\n").empty());
    EXPECT_TRUE(errors_of("").empty());
}

TEST(ScriptParser, BadScripts) {
    struct Row {
        std::string text;
        std::vector<std::string> errors;
    };
    // Lines after a bad one are still checked, so one parse can report several errors. A key given
    // before is a repeat even under another command, as with unset then set; add after add is
    // accepted in GoodScripts. The last script is one byte too long: 262129 marks, a line end and
    // the 15 bytes of the hostname line make 262145, and its error carries no line number.
    const std::vector<Row> rows = {
        {"sett hostname a\n", {"s.scr:1: unknown command 'sett' (set, add, binary, unset)"}},
        {"set\n", {"s.scr:1: set needs a KEY"}},
        {"set hostname\n", {"s.scr:1: set hostname needs a value"}},
        {"set hostnmae a\n", {"s.scr:1: 'hostnmae': unknown key"}},
        {"set ../../etc/passwd x\n", {"s.scr:1: '../../etc/passwd': unknown key"}},
        {"set iface.eth0 999.1.1.1/24\n",
         {"s.scr:1: iface.eth0: takes ADDRESS/PREFIX, 'dhcp' or 'off': '999.1.1.1' is not an IPv4 address"}},
        {"set hostname a\n#\nset hostname b\n", {"s.scr:3: hostname: given already on line 1"}},
        {"unset dns\nset dns 1.1.1.1\n", {"s.scr:2: dns: given already on line 1"}},
        {"set authorized_keys " + kKey + "\nadd authorized_keys " + kKey + "\n",
         {"s.scr:2: authorized_keys: given already on line 1"}},
        {"add hostname a\n", {"s.scr:1: hostname: not a list key (use set)"}},
        {"add authorized_keys ssh-ed25519 AAAA\n", {"s.scr:1: authorized_keys: the key's data is not a ssh-ed25519 key"}},
        {"binary hostname YQ==\n", {"s.scr:1: hostname: not a binary key (use set)"}},
        {"set ssh/dropbear_ed25519_host_key x\n",
         {"s.scr:1: ssh/dropbear_ed25519_host_key: a binary key (use binary KEY BASE64)"}},
        {"binary ssh/dropbear_ed25519_host_key !!\n", {"s.scr:1: ssh/dropbear_ed25519_host_key: the value is not base64"}},
        {"unset dns now\n", {"s.scr:1: unset takes only KEY"}},
        {"set hostname a\r\n", {"s.scr:1: the line holds a control character"}},
        {"set hostname a\x1b[2J\n", {"s.scr:1: the line holds a control character"}},
        {"# \x01\n", {"s.scr:1: the line holds a control character"}},
        {"set hostname caf\xe9\n", {"s.scr:1: the line is not valid UTF-8"}},
        {"set hostname a\nset dns x\nset gateway 1.2.3\n",
         {"s.scr:2: dns: 'x' is not an IPv4 address", "s.scr:3: gateway: '1.2.3' is not an IPv4 address"}},
        {std::string(kScriptLimit - 15, '#') + "\nset hostname a\n", {"s.scr: larger than 262144 bytes"}},
    };
    for (Row const& row : rows) EXPECT_EQ(errors_of(row.text), row.errors) << row.text.substr(0, 60);
    // One mark fewer makes exactly 262144 bytes, which is still accepted.
    EXPECT_TRUE(errors_of(std::string(kScriptLimit - 16, '#') + "\nset hostname a\n").empty());
}

TEST(ScriptParser, ExportReadsBackTheSame) {
    // The binary value holds a zero byte and a line end, which a set line could not carry. rc.conf
    // and gateway would make the exported script fail to parse, so they are left out and reported
    // in skipped, in key order.
    Config stored = {{"hostname", "site7"},
                     {"authorized_keys", kKey + "\n" + kKey + " two"},
                     {"forward.web", "tcp 80 192.168.1.20 8080"},
                     {"ssh/dropbear_ed25519_host_key", std::string("\0\n\xff", 3)},
                     {"rc.conf", "old"},
                     {"gateway", "999.9.9.9"}};
    std::vector<std::string> skipped;
    std::string text = export_script(stored, true, skipped);
    EXPECT_EQ(skipped, (std::vector<std::string>{"gateway: '999.9.9.9' is not an IPv4 address", "rc.conf: unknown key"}));
    Script script;
    std::vector<ScriptError> errors;
    ASSERT_TRUE(parse_script(text, script, errors)) << text;
    Config back;
    for (auto const& [key, value] : script.change) back[key] = *value;
    stored.erase("rc.conf");
    stored.erase("gateway");
    EXPECT_EQ(back, stored);
    skipped.clear();
    EXPECT_EQ(export_script(stored, false, skipped).find("binary"), std::string::npos);
}

class ScriptFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart; removing the tree
        // first clears what an earlier run with that id left.
        work = fs::temp_directory_path() / ("routerconf_script_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "defaults");
        fs::create_directories(work / "keys");
        // The defaults fit together: the DHCP range lies in the subnet of iface.eth0, and a script
        // that moves the interface alone breaks that. No store is made here, so the first script
        // applied has to create it.
        write(work / "defaults" / "iface.eth0", "192.168.1.1/24\n");
        write(work / "defaults" / "zone.eth0", "lan\n");
        write(work / "defaults" / "dhcp.eth0", "192.168.1.100 192.168.1.199\n");
        write(work / "defaults" / "hostname", "quorvale\n");
    }
    void TearDown() override { fs::remove_all(work); }

    static void write(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string read(fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Every file below the store with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        if (!fs::exists(work / "store")) return all;
        for (auto const& entry : fs::recursive_directory_iterator(work / "store")) {
            // Paths are relative to the store, as in ssh/dropbear_ed25519_host_key. Directories
            // are left out, so the ntp/x directory made below to block a write does not show in
            // the comparison.
            if (entry.is_regular_file()) all[fs::relative(entry.path(), work / "store")] = read(entry.path());
        }
        return all;
    }
    RouterPaths router() const {
        return {Store((work / "store").string(), (work / "defaults").string()), (work / "services").string(),
                (work / "keys").string()};
    }
    fs::path work;
};

TEST_F(ScriptFiles, AppliedAllOrNothing) {
    RouterPaths r = router();
    // The keys directory is empty in this test, and with no trusted key an unsigned script is
    // accepted although the last argument is false. SignedScripts puts a key there and gets a
    // refusal.
    Outcome first = apply_script(r, "set hostname site7\nset gateway 192.168.1.254\n", "a.scr", false);
    ASSERT_TRUE(first.applied) << first.reasons[0];
    EXPECT_EQ(first.settings, 2u);
    auto before = files();
    EXPECT_EQ(before, (std::map<std::string, std::string>{{"gateway", "192.168.1.254\n"}, {"hostname", "site7\n"}}));
    struct stat st {};
    ASSERT_EQ(::stat((work / "store").c_str(), &st), 0);
    ino_t inode = st.st_ino;

    // A bad value, a consistency problem the script brings: nothing changes.
    for (std::string bad : {"set hostname b\nset dns 1.1.1.1\nset gateway 1.2.3\n",
                            "set hostname b\nset iface.eth0 10.0.0.1/24\n"}) {
        // hostname b comes first and is good by itself, so a script applied line by line would
        // leave it in the store.
        Outcome out = apply_script(r, bad, "b.scr", false);
        EXPECT_FALSE(out.applied);
        EXPECT_EQ(files(), before);
    }
    Outcome moved = apply_script(r, "set hostname b\nset iface.eth0 10.0.0.1/24\n", "b.scr", false);
    ASSERT_EQ(moved.reasons.size(), 1u);
    EXPECT_EQ(moved.reasons[0], "b.scr:2: dhcp.eth0: 192.168.1.100 is outside the hosts of iface.eth0 (10.0.0.0/24)");

    // The store fails half-way (a key's name is a directory in it): the
    // copy is dropped, the store and its earlier keys stay as they were.
    fs::create_directories(work / "store" / "ntp" / "x");
    // Both values pass the checks, so the script fails only when the files are written.
    Outcome half = apply_script(r, "set authorized_keys " + kKey + "\nset ntp pool.example\n", "c.scr", false);
    EXPECT_FALSE(half.applied);
    ASSERT_EQ(half.reasons.size(), 1u);
    EXPECT_NE(half.reasons[0].find("c.scr: not applied: "), std::string::npos) << half.reasons[0];
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(fs::exists(work / ".store.new"));
    fs::remove_all(work / "store" / "ntp");

    // A copy left by a power cut before an exchange is dropped; the
    // store is swapped whole (a new directory), its files' modes kept.
    fs::create_directories(work / ".store.new");
    write(work / ".store.new" / "hostname", "stale\n");
    Outcome ok = apply_script(r, "unset gateway\nset dns 192.0.2.53\nbinary ssh/dropbear_ed25519_host_key AAEC\n",
                              "d.scr", false);
    ASSERT_TRUE(ok.applied) << ok.reasons[0];
    // Text values get a line end in their file; the binary value is stored as its exact three
    // bytes.
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"dns", "192.0.2.53\n"},
                                                          {"hostname", "site7\n"},
                                                          {"ssh/dropbear_ed25519_host_key", std::string("\0\1\2", 3)}}));
    ASSERT_EQ(::stat((work / "store").c_str(), &st), 0);
    // Writing into the old directory would have kept the inode noted after the first script.
    EXPECT_NE(st.st_ino, inode);
    EXPECT_FALSE(fs::exists(work / ".store.new"));
    ASSERT_EQ(::stat((work / "store" / "ssh" / "dropbear_ed25519_host_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ScriptFiles, SignedScripts) {
    // The key names carry no directory, so the .sec and .pub files land in the working directory
    // and are read back by bare name.
    fs::current_path(work);
    std::string why;
    ASSERT_TRUE(libinstall::generate_key_files("site", why)) << why;
    ASSERT_TRUE(libinstall::generate_key_files("other", why)) << why;
    libinstall::SecretKey site, other;
    ASSERT_TRUE(libinstall::read_secret_key("site.sec", site, why));
    ASSERT_TRUE(libinstall::read_secret_key("other.sec", other, why));
    // Must come before trusted_keys_in reads the directory. other.pub stays outside it, so
    // signatures by other are genuine but not trusted.
    fs::rename("site.pub", work / "keys" / "site.pub");
    libinstall::TrustedKeys trust = libinstall::trusted_keys_in((work / "keys").string());

    std::string body = "# site 7\nset hostname site7";
    std::string once = sign_script_text(body, site);
    EXPECT_EQ(once.substr(0, body.size() + 1), body + "\n");
    EXPECT_EQ(split_signatures(once).body, body + "\n");
    EXPECT_TRUE(script_signed_by(once, trust, why)) << why;
    // Signing again replaces the key's line; another key's line is kept.
    std::string twice = sign_script_text(sign_script_text(once, other), site);
    EXPECT_EQ(split_signatures(twice).body, body + "\n");
    // Two body lines and one signature line for each key; a second line by site would make it 5.
    EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 4);
    EXPECT_TRUE(script_signed_by(twice, trust, why)) << why;

    struct Row {
        std::string text;
        const char* why;
    };
    std::string flipped = once;
    // The first match is in the hostname value, as the comment line has a blank in site 7. The
    // script still parses, so the refusal comes from the signature.
    flipped[flipped.find("site7")] = 'S';
    std::string tail = once + "set hostname evil\n";  // lines after the signature are signed by nothing
    const std::vector<Row> rows = {
        {body + "\n", "not signed (a signature by a trusted key is required)"},
        {flipped, "bad signature by key"},
        {tail, "not signed (a signature by a trusted key is required)"},
        {sign_script_text(body, other), "not signed by a trusted key (signed by"},
        {body + "\n# ed25519 0011223344556677 notbase64\n", "bad trailing signature lines"},
    };
    for (Row const& row : rows) {
        EXPECT_FALSE(script_signed_by(row.text, trust, why)) << row.text;
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        Outcome out = apply_script(router(), row.text, "s.scr", false);
        EXPECT_FALSE(out.applied);
        // A refused script must not even create the store. The accepted scripts come after this
        // loop because they make it exist.
        EXPECT_FALSE(fs::exists(work / "store"));
    }
    // A script that sets nothing (an empty autorun.scr) needs no signature.
    Outcome empty = apply_script(router(), "# nothing here\n\n", "e.scr", false);
    EXPECT_TRUE(empty.applied && empty.settings == 0 && !empty.trusted_signature);
    // One unset is a setting too, so this script needs a signature while the one of comments above
    // does not.
    EXPECT_FALSE(apply_script(router(), "# nothing\nunset dns\n", "e.scr", false).applied);
    // The operator's explicit choice; then a signed script.
    EXPECT_TRUE(apply_script(router(), body, "s.scr", true).applied);
    // One trusted signature is enough: the line by other, whose key is not in the directory, does
    // no harm beside it.
    Outcome signed_one = apply_script(router(), twice, "s.scr", false);
    EXPECT_TRUE(signed_one.applied && signed_one.trusted_signature);

    // Away from the router: the reasons with file and line.
    std::vector<std::string> reasons = verify_script("set hostname a\nset dhcp.eth0 10.0.0.1 10.0.0.2\n", "x.scr", &trust);
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "x.scr: not signed (a signature by a trusted key is required)",
                           "x.scr:2: dhcp.eth0: 10.0.0.1 is outside the hosts of iface.eth0 (192.168.1.0/24)"}));
    EXPECT_TRUE(verify_script(twice, "y.scr", &trust).empty());
}

}  // namespace
