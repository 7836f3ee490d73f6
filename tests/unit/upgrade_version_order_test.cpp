// The version order an upgrade compares packages with.
#include <gtest/gtest.h>

#include "upgrade/version_order.h"

using upgrade::compare_versions;

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

TEST(VersionOrder, OrdersRunsOfDigitsAsNumbersAndTheRestByCharacter) {
    struct Case {
        const char* older;
        const char* newer;
    } const cases[] = {
        {"1.9", "1.10"},          // not by characters
        {"1.0", "1.1"},
        {"1.0", "1.0.1"},         // going on makes it newer
        {"1.0~rc1", "1.0"},       // '~' before the end
        {"1.0~rc1", "1.0~rc2"},
        {"1.0", "1.0a"},
        {"1.0a", "1.0+b"},        // letters before other characters
        {"2.3-rc1", "2.3-rc10"},
        {"9", "10"},
        {"1.99999999999999999999", "1.100000000000000000000"},  // beyond 64 bits
        {"", "0"},
    };
    for (Case const& c : cases) {
        EXPECT_LT(compare_versions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compare_versions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
}

TEST(VersionOrder, SameVersionsCompareEqual) {
    struct Case {
        const char* a;
        const char* b;
    } const cases[] = {{"1.0", "1.0"}, {"1.01", "1.1"}, {"1.00", "1.0"}, {"", ""}};
    for (Case const& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), 0) << c.a << " = " << c.b;
        EXPECT_EQ(compare_versions(c.b, c.a), 0) << c.b << " = " << c.a;
    }
}

TEST(VersionOrder, IsATotalOrder) {
    // Transitive and antisymmetric over a mixed list, so that sorting by it
    // is well defined.
    const char* versions[] = {"1.0~a", "1.0", "1.0a", "1.0+x", "1.0.1", "1.9", "1.10", "2", "10~beta", "10"};
    int n = sizeof versions / sizeof versions[0];
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(sign(compare_versions(versions[i], versions[j])), sign(i - j)) << versions[i] << " vs " << versions[j];
        }
    }
}

}  // namespace
