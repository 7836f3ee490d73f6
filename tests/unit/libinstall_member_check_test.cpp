// The record of a package's members: every path found again after the
// table has grown many times, repeats and paths below non-directories
// refused wherever they fall, and the kinds kept.
#include <gtest/gtest.h>

#include <string>

#include "libinstall/package_stream.h"

namespace {

using libinstall::MemberCheck;
using libinstall::TarType;

std::string file_name(int n) { return "usr/share/d" + std::to_string(n / 100) + "/f" + std::to_string(n); }

TEST(MemberCheck, ManyMembersKeepTheirKinds) {
    MemberCheck members;
    std::string why;
    constexpr int kCount = 20000;
    for (int n = 0; n < kCount; ++n) {
        TarType type = n % 3 == 0 ? TarType::symlink : TarType::regular;
        ASSERT_TRUE(members.add(file_name(n), type, "", why)) << n << ": " << why;
    }
    for (int n = 0; n < kCount; ++n) {
        MemberCheck::Kind const* kind = members.find(file_name(n));
        ASSERT_NE(kind, nullptr) << n;
        EXPECT_EQ(*kind, n % 3 == 0 ? MemberCheck::Kind::symlink : MemberCheck::Kind::other) << n;
    }
    for (int n : {0, 1, 99, 100, 12345, kCount - 1}) {
        std::string const name = file_name(n);
        EXPECT_FALSE(members.add(name, TarType::regular, "", why)) << name;
        EXPECT_FALSE(members.add(name, TarType::directory, "", why)) << name;
        EXPECT_FALSE(members.add(name + "/below", TarType::regular, "", why)) << name;
        EXPECT_EQ(*members.find("usr/share/d" + std::to_string(n / 100)), MemberCheck::Kind::implied_directory);
    }
    // Not members: a prefix of one, one with a longer name, one never added.
    for (std::string absent : {"usr/share/d1/f1", "usr/share/d1/f1000", "usr/share/d0/f100", "usr/shar", "x"}) {
        EXPECT_EQ(members.find(absent), nullptr) << absent;
    }
    EXPECT_EQ(members.find("usr/share/d0/f1"), members.find(file_name(1)));
    // A directory declared after its contents implied it, and again.
    EXPECT_TRUE(members.add("usr/share/d7", TarType::directory, "", why)) << why;
    EXPECT_TRUE(members.add("usr/share/d7", TarType::directory, "", why)) << why;
    EXPECT_EQ(*members.find("usr/share/d7"), MemberCheck::Kind::directory);
    EXPECT_TRUE(members.add("usr/share/d7/link", TarType::hardlink, file_name(700), why)) << why;
    EXPECT_FALSE(members.add("usr/share/d7/link2", TarType::hardlink, "usr/share/d7", why));
    EXPECT_FALSE(members.add(std::string("usr/a\0b", 7), TarType::regular, "", why));
}

}  // namespace
