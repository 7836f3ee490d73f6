#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libinstall/digest.h"

using libinstall::Sha256;
using libinstall::to_hex;

namespace {

std::string hex_of(std::string const& message) {
    Sha256 hash;
    hash.update(message.data(), message.size());
    return to_hex(hash.digest());
}

struct Vector {
    std::string message;
    const char* digest;
};

// FIPS 180 examples, run by both implementations when the processor has
// the SHA instructions.
class DigestVectors : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { libinstall::set_sha256_portable(GetParam()); }
    void TearDown() override { libinstall::set_sha256_portable(false); }
};

TEST_P(DigestVectors, PublishedVectors) {
    const Vector vectors[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (Vector const& v : vectors) {
        EXPECT_EQ(hex_of(v.message), v.digest) << "message of " << v.message.size() << " bytes";
    }
}

TEST_P(DigestVectors, PiecesGiveTheDigestOfTheWhole) {
    // One million 'a' fed in uneven pieces crosses every block boundary case.
    Sha256 hash;
    std::string piece(1000, 'a');
    std::size_t fed = 0;
    for (std::size_t step = 1; fed < 1000000; step = step % 997 + 1) {
        std::size_t n = std::min({step, piece.size(), 1000000 - fed});
        hash.update(piece.data(), n);
        fed += n;
    }
    EXPECT_EQ(to_hex(hash.digest()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

INSTANTIATE_TEST_SUITE_P(Implementations, DigestVectors, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "portable" : "by_processor"; });

TEST(Digest, HardwareAndPortableAgreeOnRandomMessages) {
    if (!libinstall::sha256_uses_hardware()) GTEST_SKIP() << "no SHA instructions on this processor";
    std::mt19937 random(42);
    for (std::size_t length : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 4095u, 100003u}) {
        std::string message(length, '\0');
        for (char& c : message) c = static_cast<char>(random());
        std::string hardware = hex_of(message);
        libinstall::set_sha256_portable(true);
        std::string portable = hex_of(message);
        libinstall::set_sha256_portable(false);
        EXPECT_EQ(hardware, portable) << length << " bytes";
    }
}

TEST(Digest, DigestLeavesTheStateToGoOn) {
    Sha256 hash;
    hash.update("ab", 2);
    Sha256 kept = hash;
    (void)hash.digest();
    hash.update("c", 1);
    EXPECT_EQ(to_hex(hash.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(kept.digest()), hex_of("ab"));
}

}  // namespace
