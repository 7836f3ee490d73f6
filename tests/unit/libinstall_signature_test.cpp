// Package signatures inside the library: key files, the PKGSIG text, the
// trust of a key directory, and the process's trust held against every
// package that PackageFile::readFrom loads and install_package installs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libinstall/package_builder.h"
#include "libinstall/package_info.h"
#include "libinstall/package_install.h"
#include "libinstall/package_signing.h"
#include "libinstall/signature.h"

namespace fs = std::filesystem;
using namespace libinstall;

namespace {

// Reads the bytes unchanged, so key texts can be compared exactly. A file that cannot be opened
// gives an empty string.
std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The parent directory must already exist: a failed open is not reported here and would show up
// only in a later check.
void write_file(fs::path const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keys and the unsigned package are made once and shared by all tests of the suite, so a test must
// not change them and has to put its own files under names no other test uses. The process's trust
// is global state and is reset after each test.
class Signatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work = fs::temp_directory_path() / ("libinstall_signature_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "src" / "etc");
        write_file(work / "src" / "PKGINFO", "name: demo\nversion: 1.0\n");
        write_file(work / "src" / "etc" / "motd", "hello\n");
        std::string why;
        ASSERT_TRUE(build_package((work / "src").string(), (work / "plain.opk").string(), {}, why)) << why;
        // Makes two independent key pairs and, for each, a trust directory holding just its public
        // key: trust-a accepts signatures by "a" and not by "b", and trust-b the reverse.
        for (const char* name : {"a", "b"}) {
            ASSERT_TRUE(generate_key_files((work / name).string(), why)) << why;
            fs::create_directories(work / (std::string("trust-") + name));
            fs::copy_file(work / (std::string(name) + ".pub"), work / (std::string("trust-") + name) / "k.pub");
        }
    }
    static void TearDownTestSuite() {
        set_process_trust({});
        fs::remove_all(work);
    }
    // Without this reset, a key required by one test would make later tests refuse unsigned
    // packages.
    void TearDown() override { set_process_trust({}); }

    // A copy of the plain package signed by the keys named.
    static fs::path signed_copy(std::string const& name, std::vector<std::string> const& signers) {
        // Works on a copy because signing changes the package file, and plain.opk has to stay
        // unsigned for the other tests. Signatures are added in the order of the names given. The
        // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        fs::path path = work / name;
        fs::copy_file(work / "plain.opk", path, fs::copy_options::overwrite_existing);
        for (std::string const& signer : signers) {
            SecretKey key;
            std::string why;
            EXPECT_TRUE(read_secret_key((work / (signer + ".sec")).string(), key, why)) << why;
            EXPECT_TRUE(sign_package(path.string(), key, why)) << why;
        }
        return path;
    }

    static fs::path work;
};

fs::path Signatures::work;

TEST_F(Signatures, KeyFilesRoundTripAndGarbageIsRefused) {
    std::string text = read_file(work / "a.pub"), why;
    PublicKey key;
    ASSERT_TRUE(parse_public_key(text, key, why)) << why;
    // Writing the parsed key out again must give the file's exact text, line end included.
    EXPECT_EQ(public_key_text(key), text);
    EXPECT_EQ(key.id, key_id_of(key.key));
    SecretKey secret;
    ASSERT_TRUE(read_secret_key((work / "a.sec").string(), secret, why)) << why;
    EXPECT_EQ(secret.public_key.key, key.key);

    std::string other_id = text;
    // Index 8 is the first character of the id, right after "ed25519 ". Choosing between two
    // digits guarantees a real change whatever the generated id is, and keeps it a hex digit.
    other_id[8] = other_id[8] == '0' ? '1' : '0';
    std::string other_key = text;
    // The id takes indexes 8 to 23 and a blank follows, so index 30 falls inside the encoded key.
    // The id in front of it no longer matches.
    other_key[30] = other_key[30] == 'A' ? 'B' : 'A';
    // Each entry breaks one rule and keeps the rest of a real key line where it can. For example,
    // text.substr(8) keeps the matching id and key, so only the algorithm word or the extra blank
    // can be the cause of the refusal.
    const std::pair<const char*, std::string> garbage[] = {
        {"empty", ""},
        {"two fields", "ed25519 " + key.id + "\n"},
        {"other algorithm", "rsa " + text.substr(8)},
        {"id of another key", other_id},
        {"key changed under its id", other_key},
        {"short key", "ed25519 " + key.id + " AAAA\n"},
        {"second line", text + text},
        {"double blank", "ed25519  " + text.substr(8)},
    };
    for (auto const& [what, bad] : garbage) {
        SCOPED_TRACE(what);
        PublicKey parsed;
        EXPECT_FALSE(parse_public_key(bad, parsed, why));
    }
    std::string secret_text = read_file(work / "a.sec");
    std::string damaged = secret_text;
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';  // inside the seed
    SecretKey broken;
    EXPECT_FALSE(parse_secret_key(damaged, broken, why));
    EXPECT_FALSE(parse_secret_key(text, broken, why)) << "a public key is no secret key";
}

TEST_F(Signatures, TrustOfADirectory) {
    fs::path dir = work / "dirs";
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "other-files");
    write_file(dir / "other-files" / "README", "keys go here\n");
    // The name is nothing but the suffix, so the file is not taken as a key: the directory still
    // requires no signature and reports no problem.
    write_file(dir / "other-files" / ".pub", "too short a name\n");
    fs::create_directories(dir / "damaged");
    fs::copy_file(work / "a.pub", dir / "damaged" / "a.pub");
    // One unreadable key beside a good one: the good key is still loaded and signatures stay
    // required, but the problem is recorded. The "damaged" case below therefore expects one key
    // and a problem.
    write_file(dir / "damaged" / "z.pub", "garbage\n");
    fs::create_directories(dir / "two");
    fs::copy_file(work / "a.pub", dir / "two" / "a.pub");
    fs::copy_file(work / "b.pub", dir / "two" / "b.pub");
    struct Case {
        const char* dir;
        bool required;
        std::size_t keys;
        bool problem;
    };
    const Case cases[] = {
        {"missing", false, 0, false}, {"empty", false, 0, false},  {"other-files", false, 0, false},
        {"two", true, 2, false},      {"damaged", true, 1, true},
    };
    // "missing" is never created, and it must give the same result as an empty directory: no keys,
    // nothing required, no problem.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.dir);
        TrustedKeys trust = trusted_keys_in((dir / c.dir).string());
        EXPECT_EQ(trust.required, c.required);
        EXPECT_EQ(trust.keys.size(), c.keys);
        EXPECT_EQ(!trust.problem.empty(), c.problem) << trust.problem;
    }
}

TEST_F(Signatures, TrustChecksOfTheSeal) {
    SecretKey a, b;
    std::string why;
    ASSERT_TRUE(read_secret_key((work / "a.sec").string(), a, why));
    ASSERT_TRUE(read_secret_key((work / "b.sec").string(), b, why));
    // An invented seal is enough, as signing and checking here work on the seal's text and need no
    // package.
    std::string const seal = "sha256 " + std::string(64, '7') + "\n";
    std::string by_a = signatures_text({sign_seal(seal, a)});
    std::string by_both = signatures_text({sign_seal(seal, a), sign_seal(seal, b)});
    SignatureLine forged = sign_seal(seal, a);
    // Flips a single bit and leaves the key id alone, so the line still names the trusted key and
    // must fail as a bad signature, not as one by an unknown key.
    forged.signature[10] ^= 1;
    std::string tampered = signatures_text({forged});
    // A genuine signature by the trusted key, but over another text; it must not carry over to
    // this seal.
    std::string other_seal = signatures_text({sign_seal("sha256 " + std::string(64, '8') + "\n", a)});
    TrustedKeys only_a = trusted_keys_in((work / "trust-a").string());
    TrustedKeys only_b = trusted_keys_in((work / "trust-b").string());
    // Still holds the key that signed by_a, so the recorded problem alone must cause the refusal.
    TrustedKeys broken = only_a;
    broken.problem = "bad trusted key file x.pub";
    struct Case {
        const char* what;
        std::string signatures;
        TrustedKeys const* trust;
        bool ok;
        const char* why;
    };
    TrustedKeys nothing;
    const Case cases[] = {
        {"nothing required, unsigned", "", &nothing, true, ""},
        {"signed by the trusted key", by_a, &only_a, true, ""},
        {"rotation: old and new, new trusted", by_both, &only_b, true, ""},
        {"rotation: old and new, old trusted", by_both, &only_a, true, ""},
        {"unsigned", "", &only_a, false, "not signed"},
        {"signed by another key", by_a, &only_b, false, "not signed by a trusted key"},
        {"tampered signature", tampered, &only_a, false, "bad signature by key"},
        {"signature of another seal", other_seal, &only_a, false, "bad signature by key"},
        {"damaged key file", by_a, &broken, false, "bad trusted key file"},
        {"garbage", "ed25519 zz\n", &only_a, false, "malformed PKGSIG"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that a message left by an earlier case cannot satisfy the search below. For
        // accepted cases the expected text is empty, which is found in any string.
        why.clear();
        EXPECT_EQ(check_trust(seal, c.signatures, *c.trust, why), c.ok);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST_F(Signatures, ParsedSignatureText) {
    SecretKey a;
    std::string why;
    ASSERT_TRUE(read_secret_key((work / "a.sec").string(), a, why));
    SignatureLine line = sign_seal("x", a);
    std::string good = signatures_text({line});
    std::vector<SignatureLine> lines;
    ASSERT_TRUE(parse_signatures(good, lines, why)) << why;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].key_id, a.public_key.id);
    EXPECT_EQ(lines[0].signature, line.signature);
    // Variants of a valid line. Index 24 is the blank after the 16-character id, so the upper-case
    // case keeps the real signature and changes only the id; index 7 is the blank after the
    // algorithm word.
    const std::pair<const char*, std::string> garbage[] = {
        {"no line end", good.substr(0, good.size() - 1)},
        {"same key twice", good + good},
        {"empty line", good + "\n"},
        {"upper-case id", "ed25519 " + std::string(16, 'A') + good.substr(24)},
        {"other algorithm", "ed448" + good.substr(7)},
        {"short signature", "ed25519 " + a.public_key.id + " AAAA\n"},
    };
    for (auto const& [what, bad] : garbage) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(parse_signatures(bad, lines, why));
    }
}

TEST_F(Signatures, ProcessTrustHoldsAtLoadingAndAtInstalling) {
    fs::path good = signed_copy("good.opk", {"a"});
    fs::path foreign = signed_copy("foreign.opk", {"b"});
    fs::path plain = work / "plain.opk";
    struct Case {
        const char* what;
        fs::path package;
        bool trusted;
    };
    const Case cases[] = {{"signed by the trusted key", good, true},
                          {"signed by another key", foreign, false},
                          {"unsigned", plain, false}};
    for (bool required : {false, true}) {
        // An empty TrustedKeys requires nothing, so all three packages must pass in the first
        // round; in the second only the one signed by "a" may.
        set_process_trust(required ? trusted_keys_in((work / "trust-a").string()) : TrustedKeys{});
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (required ? ", key required" : ", nothing required"));
            bool expected = c.trusted || !required;
            PackageFile file;
            EXPECT_EQ(file.readFrom(c.package.string()), expected) << file.readError();
            if (!expected) {
                // The text fits both refusals, "not signed" and "not signed by a trusted key".
                EXPECT_NE(file.readError().find("not signed"), std::string::npos) << file.readError();
                // A refused package is still identified by its file name, such as foreign.opk.
                EXPECT_EQ(file.getFullName(), c.package.filename().string());
            }
            fs::path root = work / "root";
            // Starts each case with an empty root; otherwise etc/motd from an earlier accepted
            // package would hide a refusal or look like an installation.
            fs::remove_all(root);
            fs::create_directories(root);
            std::ifstream in(c.package, std::ios::binary);
            InstallOptions options;
            options.root = root.string();
            EXPECT_EQ(install_package(in, options, nullptr), expected);
            EXPECT_EQ(fs::exists(root / "etc" / "motd"), expected);
            if (!expected) {
                // A refused package must leave nothing at all behind, neither files nor a record
                // of the installation.
                EXPECT_TRUE(fs::is_empty(root));
            }
        }
    }
}

// The keys are passed in, so the process's trust, which is empty here, plays no part. Unlike that
// trust, which lets unsigned packages through when no key is required, this check needs a matching
// signature every time.
TEST_F(Signatures, TrustedFileCheckForAServer) {
    // The trusted key signs second, so the check has to look past a first signature by an unknown
    // key.
    fs::path good = signed_copy("server-good.opk", {"b", "a"});
    fs::path foreign = signed_copy("server-foreign.opk", {"b"});
    TrustedKeys keys = trusted_keys_in((work / "trust-a").string());
    std::string why;
    EXPECT_TRUE(package_signed_by(good.string(), keys, why)) << why;
    EXPECT_FALSE(package_signed_by(foreign.string(), keys, why));
    EXPECT_FALSE(package_signed_by((work / "plain.opk").string(), keys, why));
    // A directory without keys trusts no package.
    EXPECT_FALSE(package_signed_by(good.string(), trusted_keys_in((work / "nowhere").string()), why));
    // A file that cannot be read counts as not signed: the answer is false.
    EXPECT_FALSE(package_signed_by((work / "missing.opk").string(), keys, why));
}

}  // namespace
