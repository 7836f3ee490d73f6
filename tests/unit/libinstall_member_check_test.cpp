// The record of a package's members: every path found again after the
// table has grown many times, repeats and paths below non-directories
// refused wherever they fall, the kinds kept, and each member's id naming
// its path however many blocks the paths fill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Paths long enough to fill many blocks of the record: each member's id
// still names its path and kind once all were added, a directory declared
// after its contents keeps the id its contents gave it, and a path no block
// can hold is refused.
TEST(MemberCheck, IdsNameTheirPathsAcrossBlocks) {
    MemberCheck members;
    std::string why;
    std::string const dir_name(200, 'd');
    std::string const file_name(240, 'f');
    struct Added {
        std::string path;
        MemberCheck::Id id;
        MemberCheck::Kind kind;
    };
    std::vector<Added> added;
    for (int n = 0; n < 3000; ++n) {
        std::string path = dir_name + std::to_string(n / 50) + "/" + file_name + std::to_string(n);
        bool symlink = n % 7 == 0;
        ASSERT_TRUE(members.add(path, symlink ? TarType::symlink : TarType::regular, "", why)) << n << ": " << why;
        added.push_back({path, members.last_added(), symlink ? MemberCheck::Kind::symlink : MemberCheck::Kind::other});
    }
    std::string const late_dir = dir_name + "7";
    ASSERT_TRUE(members.add(late_dir, TarType::directory, "", why)) << why;
    added.push_back({late_dir, members.last_added(), MemberCheck::Kind::directory});
    ASSERT_TRUE(members.add(late_dir + "/again", TarType::hardlink, added[400].path, why)) << why;
    added.push_back({late_dir + "/again", members.last_added(), MemberCheck::Kind::other});
    for (Added const& a : added) {
        EXPECT_EQ(members.path(a.id), a.path);
        EXPECT_EQ(members.kind(a.id), a.kind) << a.path;
        ASSERT_NE(members.find(a.path), nullptr) << a.path;
        EXPECT_EQ(*members.find(a.path), a.kind) << a.path;
    }
    // The directory's own id: the same whether implied or declared.
    ASSERT_TRUE(members.add(late_dir, TarType::directory, "", why)) << why;
    MemberCheck::Id late_id = members.last_added();
    EXPECT_EQ(members.path(late_id), late_dir);
    EXPECT_EQ(members.kind(late_id), MemberCheck::Kind::directory);
    EXPECT_FALSE(members.add(std::string(70000, 'x'), TarType::regular, "", why));
    EXPECT_FALSE(members.add("short/" + std::string(70000, 'x'), TarType::regular, "", why));
    EXPECT_EQ(members.find(std::string(70000, 'x')), nullptr);
    EXPECT_TRUE(members.add("short", TarType::regular, "", why)) << why;
}

}  // namespace
