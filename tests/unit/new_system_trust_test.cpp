// The keys the installation environment trusts, written into the new
// system: the new system's key directory must give the same trust.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libinstall/signature.h"
#include "packages/new_system_trust.h"

namespace fs = std::filesystem;
using namespace libinstall;

namespace {

// Builds a scratch tree holding a key directory and an empty root, puts a key set into the
// process-wide trust, passes it on to the root and reads the result back with trusted_keys_in. The
// outcome is judged by what a reader of the new system would load as well as by the files on disk.
// The process trust outlives a test, so teardown sets it back to an empty set before the tree is
// removed.
class NewSystemTrust : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two runs at the same time apart; the removal below clears what an
        // earlier process with the same id may have left.
        work = fs::temp_directory_path() / ("new_system_trust_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "keys");
        fs::create_directories(work / "root");
    }
    void TearDown() override {
        set_process_trust(TrustedKeys());
        fs::remove_all(work);
    }
    fs::path work;
};

TEST_F(NewSystemTrust, TheNewSystemTrustsExactlyTheEnvironmentsKeys) {
    std::string why;
    for (const char* name : {"a", "b"}) {
        ASSERT_TRUE(generate_key_files((work / name).string(), why)) << why;
        fs::copy_file(work / (std::string(name) + ".pub"), work / "keys" / (std::string(name) + ".pub"));
    }
    set_process_trust(trusted_keys_in((work / "keys").string()));
    // A key file the new root held already is replaced, not kept beside.
    fs::create_directories(work / "root/etc/opk/keys");
    // The stale file takes the name the passed-on key will have, its id plus .pub, so the call
    // meets an existing file at the path it has to write.
    std::ofstream(work / "root/etc/opk/keys" / (process_trust().keys[0].id + ".pub")) << "stale\n";

    ASSERT_TRUE(pass_on_trusted_keys((work / "root").string().c_str()));
    TrustedKeys passed = trusted_keys_in((work / "root/etc/opk/keys").string());
    EXPECT_TRUE(passed.required);
    EXPECT_EQ(passed.problem, "");
    ASSERT_EQ(passed.keys.size(), 2u);
    for (PublicKey const& key : process_trust().keys) {
        bool found = false;
        // Keys are matched by id and content, not by position. Together with the count of two
        // above, this shows that nothing was lost and nothing extra came in.
        for (PublicKey const& other : passed.keys) found = found || (other.id == key.id && other.key == key.key);
        EXPECT_TRUE(found) << key.id;
        // The whole mode is compared, so a missing read bit for others fails as much as an extra
        // write bit.
        EXPECT_EQ(fs::status(work / "root/etc/opk/keys" / (key.id + ".pub")).permissions(),
                  fs::perms(0644));
    }
    EXPECT_FALSE(fs::exists(work / "root/etc/opk/keys" / (process_trust().keys[0].id + ".pub.new")));
}

TEST_F(NewSystemTrust, NoTrustWritesNothingAndAnUnwritableRootFails) {
    set_process_trust(TrustedKeys());
    ASSERT_TRUE(pass_on_trusted_keys((work / "root").string().c_str()));
    EXPECT_FALSE(fs::exists(work / "root/etc"));

    std::string why;
    ASSERT_TRUE(generate_key_files((work / "a").string(), why)) << why;
    fs::copy_file(work / "a.pub", work / "keys/a.pub");
    set_process_trust(trusted_keys_in((work / "keys").string()));
    // A plain file named etc stops the key directory from being made even when the tests run as
    // root, whom permission bits would not stop.
    std::ofstream(work / "root/etc") << "a file where the directory should be\n";
    EXPECT_FALSE(pass_on_trusted_keys((work / "root").string().c_str()));
}

TEST_F(NewSystemTrust, ScriptKeysGoApartFromThePackageKeys) {
    std::string why;
    ASSERT_TRUE(generate_key_files((work / "once").string(), why)) << why;
    fs::create_directories(work / "script-keys");
    fs::copy_file(work / "once.pub", work / "script-keys/once.pub");
    // With an empty process trust the package key step has nothing to write, so whatever appears
    // under etc below comes from the script keys.
    set_process_trust(TrustedKeys());
    ASSERT_TRUE(pass_on_trusted_keys((work / "root").string().c_str()));
    ASSERT_TRUE(pass_on_script_keys((work / "script-keys").string().c_str(), (work / "root").string().c_str()));
    EXPECT_FALSE(fs::exists(work / "root/etc/opk/keys"));  // no package key came of it
    TrustedKeys passed = trusted_keys_in((work / "root/etc/opk/script-keys").string());
    ASSERT_EQ(passed.keys.size(), 1u);
    EXPECT_EQ(trusted_keys_in((work / "script-keys").string()).keys[0].key, passed.keys[0].key);

    // None: nothing written; a damaged one: refused.
    fs::remove_all(work / "root/etc");
    // A source directory that does not exist counts as having no script keys: the call succeeds
    // and does not even create etc.
    EXPECT_TRUE(pass_on_script_keys((work / "nothing").string().c_str(), (work / "root").string().c_str()));
    EXPECT_FALSE(fs::exists(work / "root/etc"));
    std::ofstream(work / "script-keys/once.pub") << "ed25519 damaged\n";
    EXPECT_FALSE(pass_on_script_keys((work / "script-keys").string().c_str(), (work / "root").string().c_str()));
}

}  // namespace
