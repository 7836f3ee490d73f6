/*
 * Checks SHA-256 against published digests and the processor-specific implementations against the
 * portable one. set_sha256_code forces one implementation for the hashes that follow and returns
 * false where the processor lacks it, which makes a test skip that one. The choice outlives the
 * hash objects, so whoever forces an implementation calls reset_sha256_code afterwards, or later
 * tests would run on it too. Further tests show that neither splitting the input nor asking for a
 * digest midway changes the result.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

using libinstall::Sha256Code;

// FIPS 180 examples, run by each implementation the processor has.
class DigestVectors : public ::testing::TestWithParam<Sha256Code> {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs and resets the
        // choice.
        if (!libinstall::set_sha256_code(GetParam())) GTEST_SKIP() << "not on this processor";
    }
    void TearDown() override { libinstall::reset_sha256_code(); }
};

TEST_P(DigestVectors, PublishedVectors) {
    // The 56-byte message is an edge case: with the one marker byte and the eight length bytes it
    // comes to 65, so the padding spills into a second 64-byte block. The empty message is padding
    // alone.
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
    // Steps run 1, 2, 3 up to 997 and then start at 1 again, which stays within the 1000 bytes of
    // piece.
    for (std::size_t step = 1; fed < 1000000; step = step % 997 + 1) {
        std::size_t n = std::min({step, piece.size(), 1000000 - fed});
        hash.update(piece.data(), n);
        fed += n;
    }
    EXPECT_EQ(to_hex(hash.digest()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

INSTANTIATE_TEST_SUITE_P(Implementations, DigestVectors,
                         ::testing::Values(Sha256Code::portable, Sha256Code::avx2, Sha256Code::sha),
                         [](auto const& info) {
                             return info.param == Sha256Code::sha    ? "sha"
                                    : info.param == Sha256Code::avx2 ? "avx2"
                                                                     : "portable";
                         });

TEST(Digest, ImplementationsAgreeOnRandomMessages) {
    std::mt19937 random(42);
    // Every count of blocks left over after groups of eight, and long runs.
    std::vector<std::size_t> lengths = {1, 55, 56, 63, 4095, 100003};
    // The remainder adds 0 to 2 bytes, so both whole and broken last blocks occur: 65, 130, 192,
    // 257 and so on.
    for (std::size_t blocks = 1; blocks <= 17; ++blocks) lengths.push_back(64 * blocks + blocks % 3);
    bool compared = false;
    for (Sha256Code code : {Sha256Code::avx2, Sha256Code::sha}) {
        // The first call only asks whether the processor has this code; the choice itself is made
        // anew for each message.
        if (!libinstall::set_sha256_code(code)) continue;
        libinstall::reset_sha256_code();
        compared = true;
        for (std::size_t length : lengths) {
            std::string message(length, '\0');
            for (char& c : message) c = static_cast<char>(random());
            libinstall::set_sha256_code(code);
            std::string fast = hex_of(message);
            libinstall::set_sha256_code(Sha256Code::portable);
            std::string portable = hex_of(message);
            libinstall::reset_sha256_code();
            EXPECT_EQ(fast, portable) << length << " bytes, code " << static_cast<int>(code);
        }
    }
    if (!compared) GTEST_SKIP() << "only the portable code runs on this processor";
}

TEST(Digest, DigestLeavesTheStateToGoOn) {
    Sha256 hash;
    hash.update("ab", 2);
    // The copy is taken with a block partly filled. The "c" added to hash later must not reach it.
    Sha256 kept = hash;
    (void)hash.digest();
    hash.update("c", 1);
    EXPECT_EQ(to_hex(hash.digest()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(kept.digest()), hex_of("ab"));
}

}  // namespace
