// The checks of a new package set against the installed system, with small
// real packages, signed or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libinstall/package_builder.h"
#include "libinstall/package_signing.h"
#include "libinstall/signature.h"
#include "upgrade/package_set.h"

namespace fs = std::filesystem;
using namespace libinstall;
using upgrade::check_package_set;
using upgrade::SetCheck;

namespace {

// Parent directories are made first, so callers can name a nested path such as etc/ssh in a tree
// that does not exist yet.
void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class PackageSet : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart, and remove_all clears
        // what an earlier process of the same id may have left.
        work = fs::temp_directory_path() / ("upgrade_package_set_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "trusted");
        std::string why;
        // Two key pairs, but only router's public key goes into the trusted directory. A package
        // signed by stranger thus carries a real signature by a key that the router does not know.
        for (const char* name : {"router", "stranger"}) {
            ASSERT_TRUE(generate_key_files((work / name).string(), why)) << why;
        }
        fs::copy_file(work / "router.pub", work / "trusted/router.pub");
        // The trusted keys are state of the whole process. Each test starts with none and sets the
        // keys it needs itself.
        set_process_trust({});
    }
    void TearDown() override {
        // Without this, keys set by one test would still hold for whatever runs next in the same
        // process.
        set_process_trust({});
        fs::remove_all(work);
    }

    // A package NAME-VERSION.opk depending on depends, signed by signer
    // (a key file's name, or none).
    std::string package(std::string const& name, std::string const& version, std::string const& depends = "",
                        std::string const& signer = "router") {
        // Name and version both go into the tree and the file name, so two versions of one
        // package, as in the case with system 1.1 and 1.2, do not overwrite each other.
        fs::path tree = work / ("tree-" + name + "-" + version);
        write_file(tree / "PKGINFO", "name: " + name + "\nversion: " + version + "\n" +
                                         (depends.empty() ? "" : "depends: " + depends + "\n"));
        write_file(tree / "etc" / name, version + "\n");
        std::string why, path = (work / (name + "-" + version + ".opk")).string();
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a method that returns a string.
        EXPECT_TRUE(build_package(tree.string(), path, {}, why)) << why;
        // The finished file is signed in place, so its path is the same with or without a
        // signature.
        if (!signer.empty()) {
            SecretKey key;
            EXPECT_TRUE(read_secret_key((work / (signer + ".sec")).string(), key, why)) << why;
            EXPECT_TRUE(sign_package(path, key, why)) << why;
        }
        return path;
    }

    // Only name and version are filled in; the other fields of PackageInfo keep their defaults.
    static std::vector<PackageInfo> installed(std::vector<std::pair<std::string, std::string>> const& list) {
        std::vector<PackageInfo> result;
        for (auto const& [name, version] : list) {
            PackageInfo info;
            info.name = name;
            info.version = version;
            result.push_back(info);
        }
        return result;
    }

    // Joined into one string, so that a comparison with the empty string prints every refusal when
    // it fails.
    static std::string refusals(SetCheck const& check) {
        std::string text;
        for (std::string const& line : check.refusals) text += line + "\n";
        return text;
    }

    fs::path work;
};

TEST_F(PackageSet, ACompleteNewerSetIsListedAgainstTheInstalledOneAndOrderedForInstallation) {
    set_process_trust(trusted_keys_in((work / "trusted").string()));
    // The files are given with dependents first (ssh, netbase, system), so the order given cannot
    // pass for the installation order expected below.
    std::vector<std::string> files{package("ssh", "1.10", "system netbase"), package("netbase", "1.10", "system"),
                                   package("system", "1.10"), package("webui", "1.0", "system")};
    SetCheck check = check_package_set(files, installed({{"netbase", "1.9"}, {"ppp", "1.0"}, {"ssh", "1.9"}, {"system", "1.9"}}), false);
    EXPECT_EQ(refusals(check), "");
    // One line for each change with both versions quoted, so that an empty version, for a package
    // new or not in the set, stays visible.
    std::string listing;
    for (auto const& c : check.changes) listing += c.name + " '" + c.installed + "' '" + c.offered + "'\n";
    EXPECT_EQ(listing,
              "netbase '1.9' '1.10'\n"
              "ppp '1.0' ''\n"        // installed, not in the set
              "ssh '1.9' '1.10'\n"
              "system '1.9' '1.10'\n"
              "webui '' '1.0'\n");    // new
    std::vector<std::string> order;
    for (PackageFile const& p : check.packages) order.push_back(p.name);
    // Each after what it depends on.
    EXPECT_EQ(order, (std::vector<std::string>{"system", "netbase", "ssh", "webui"}));
    // Fatal, since the next line indexes the list. There files[2] is system, which shows that a
    // package keeps its own path when the set is reordered.
    ASSERT_EQ(check.packages.size(), 4u);
    EXPECT_EQ(check.packages[0].path, files[2]);
}

TEST_F(PackageSet, EachFaultOfTheSetIsRefusedWithItsCause) {
    std::string system = package("system", "1.1");
    std::string damaged = package("netbase", "1.1", "system");
    {
        // Opening for both reading and writing keeps the contents, so just the byte at offset 1500
        // is replaced. The block closes the stream, which brings the byte into the file before the
        // set is checked.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1500);
        f.put('X');
    }
    // Each set is built to break one rule only: routing, for example, names no dependency, so the
    // lack of a system package is not reported a second time as a dependency that is not met.
    struct Case {
        const char* what;
        bool keys;  // the router trusts its key
        std::vector<std::string> files;
        bool allow_downgrade;
        const char* cause;
    } const cases[] = {
        {"unsigned on a router with keys", true, {system, package("dhcp", "1.1", "system", "")}, false, "dhcp-1.1.opk: "},
        {"signed by a key the router does not trust", true, {system, package("firewall", "1.1", "system", "stranger")},
         false, "firewall-1.1.opk: "},
        {"damaged", false, {system, damaged}, false, "netbase-1.1.opk: "},
        {"older without the option", false, {system, package("ssh", "1.0", "system")}, false,
         "ssh 1.0 is older than the installed 1.9"},
        {"no system package", false, {package("routing", "1.1", "")}, false, "the set has no system package"},
        {"a dependency outside the set", false, {system, package("webui", "1.1", "system netbase")}, false,
         "webui depends on netbase, which the set does not hold"},
        {"a package twice", false, {system, package("system", "1.2")}, false, "package system is also"},
    };
    for (Case const& c : cases) {
        // Set anew for each case, as the keys of the case before would otherwise still be trusted.
        set_process_trust(c.keys ? trusted_keys_in((work / "trusted").string()) : TrustedKeys{});
        SetCheck check = check_package_set(c.files, installed({{"ssh", "1.9"}, {"system", "1.0"}}), c.allow_downgrade);
        // Exactly one refusal shows that a fault does not draw others after it. The check is fatal
        // because the next line reads the first refusal.
        ASSERT_EQ(check.refusals.size(), 1u) << c.what << ":\n" << refusals(check);
        EXPECT_NE(check.refusals[0].find(c.cause), std::string::npos) << c.what << ": " << check.refusals[0];
    }
}

TEST_F(PackageSet, UnsignedPackagesPassOnARouterWithoutKeysAndOlderOnesOnlyWhenAllowed) {
    std::vector<std::string> files{package("system", "1.0", "", "")};
    auto was = installed({{"system", "1.1"}});
    // The one refusal is for 1.0 being older than 1.1, as it goes away once downgrades are
    // allowed. The missing signature is no refusal here, because SetUp left no trusted keys.
    EXPECT_EQ(check_package_set(files, was, false).refusals.size(), 1u);
    EXPECT_EQ(refusals(check_package_set(files, was, true)), "");
    // The same version again is no downgrade.
    EXPECT_EQ(refusals(check_package_set(files, installed({{"system", "1.00"}}), false)), "");
}

}  // namespace
