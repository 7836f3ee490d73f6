// What the client reads from an offer and a file header, and where a
// received file goes.
#include "netinstall/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "startup/network_install.h"

namespace {

TEST(Offer, LineRulesAndTheKeepWish) {
    // An offer is taken when "OFFR" is followed by a second line that is closed by a newline and
    // has at most 512 characters; it may be empty. The keep wish counts only if the third line is
    // exactly "keep" and is closed too. A faulty third line does not spoil the offer, it only
    // leaves keep false.
    struct Case {
        std::string payload;
        bool taken;
        bool keep;
    } cases[] = {
        {"OFFR\nserver one\n", true, false},
        {"OFFR\n" + std::string(512, 's') + "\n", true, false},
        {"OFFR\n" + std::string(513, 's') + "\n", false, false},
        {"OFFR\n" + std::string(512, 's') + "\nkeep\n", true, true},
        {"OFFR\n\n", true, false},
        {"OFFR\nserver\nkeep\n", true, true},
        {"OFFR\nserver\nkeep\nmore\n", true, true},
        {"OFFR\nserver\nkeep", true, false},
        {"OFFR\nserver\nKEEP\n", true, false},
        {"OFFR\nserver\nkeeps\n", true, false},
        {"OFFR\nserver\n keep\n", true, false},
        {"OFFR\nserver", false, false},
        {"OFFR\n", false, false},
        {"OFFR", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // Starting from the opposite value proves that parse_offer sets keep in every case,
        // refused offers included.
        bool keep = !c.keep;
        EXPECT_EQ(parse_offer(c.payload.data(), c.payload.size(), &keep), c.taken) << c.payload.substr(0, 40);
        EXPECT_EQ(keep, c.keep) << c.payload.substr(0, 40);
    }
}

TEST(Offer, NewlinesAreLookedForOnlyWithinThePayload) {
    const std::string bytes = "OFFR\nserver\nkeep\n";
    bool keep = true;
    // Bytes 0 to 10 are "OFFR\nserver"; the newline at index 11 exists in memory but must not be
    // seen.
    EXPECT_FALSE(parse_offer(bytes.data(), 11, &keep)) << "line 2 ends after the payload";
    // Sixteen bytes end right after "keep", so the offer is complete but the wish is not.
    EXPECT_TRUE(parse_offer(bytes.data(), 16, &keep));
    EXPECT_FALSE(keep) << "the newline after keep lies beyond the payload";
}

TEST(FileHeader, NameAndSize) {
    // The first line need only begin with "FILE", and the name must be closed by a newline. The
    // size is read as a leading number: blanks and a plus sign may precede it, reading stops at
    // the first other character, and an empty line gives 0. A negative size is refused, yet name
    // and size are still handed back.
    struct Case {
        std::string payload;
        bool ok;
        const char* name;
        int32_t size;
    } cases[] = {
        {"FILE\nsystem.opk\n0\n", true, "system.opk", 0},
        {"FILE\nbase.opk\n123456\n", true, "base.opk", 123456},
        {"FILE and more\nbase.opk\n7\n", true, "base.opk", 7},
        {"FILE\nautorun.scr\n  +120xyz\n", true, "autorun.scr", 120},
        {"FILE\nautorun.scr\n120", true, "autorun.scr", 120},
        {"FILE\nnosize\n\n", true, "nosize", 0},
        {"FILE\n\n5\n", true, "", 5},
        {"FILE\nsystem.opk\n-1\n", false, "system.opk", -1},
        {"FILE\nsystem.opk", false, "", 0},
        {"FILE\n", false, "", 0},
        {"FILX\nsystem.opk\n1\n", false, "", 0},
        {"DONE", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        char name[NET_NAME_FIELD + 1];
        size_t name_length = 99;
        // No case expects 99, so the size must be written on failure as well; the same goes for
        // the name, which is compared every time.
        int32_t size = 99;
        EXPECT_EQ(parse_file_header(c.payload.data(), c.payload.size(), name, &name_length, &size), c.ok)
            << c.payload;
        EXPECT_STREQ(name, c.name) << c.payload;
        EXPECT_EQ(size, c.size) << c.payload;
    }
}

TEST(FileHeader, LongNameKeepsEightyCharactersAndItsFullLength) {
    std::string long_name(100, 'n');
    std::string payload = "FILE\n" + long_name + "\n9\n";
    // One byte more than the field, for the terminating NUL.
    char name[NET_NAME_FIELD + 1];
    size_t name_length = 0;
    int32_t size = 0;
    ASSERT_TRUE(parse_file_header(payload.data(), payload.size(), name, &name_length, &size));
    EXPECT_EQ(std::string(name), long_name.substr(0, 80));
    // The length counts the name as sent, so a caller can tell from 100 against the 80 kept
    // characters that it was cut.
    EXPECT_EQ(name_length, 100u);
    EXPECT_EQ(size, 9);
}

TEST(ConfigurationPath, RefusesNamesThatLeaveTheNewRoot) {
    // An accepted name is put behind "/mnt/". Any slash is refused, wherever it stands, and so are
    // the empty name and the two directory names. "..scr" passes because it is an ordinary name
    // that merely begins with two dots.
    struct Case {
        const char* name;
        const char* path;  // null: refused
    } cases[] = {
        {"autorun.scr", "/mnt/autorun.scr"},
        {"..scr", "/mnt/..scr"},
        {".", nullptr},
        {"..", nullptr},
        {"", nullptr},
        {"etc/x.scr", nullptr},
        {"/x.scr", nullptr},
        {"../x.scr", nullptr},
    };
    for (const Case& c : cases) {
        char path[80] = "";
        EXPECT_EQ(configuration_path(c.name, path, sizeof path), c.path != nullptr) << c.name;
        if (c.path) {
            EXPECT_STREQ(path, c.path);
        }
    }
    // Twelve bytes would hold "autorun.scr" and its NUL, but not the directory in front, so the
    // check has to cover the whole path.
    char small[12];
    EXPECT_FALSE(configuration_path("autorun.scr", small, sizeof small)) << "/mnt/autorun.scr needs 17 bytes";
}

TEST(ReceivedFileRole, DecidedByTheFullNameAndTheAnnouncedSize) {
    // A name is a configuration when something stands before a lower-case ".scr" at its very end;
    // other names are packages. With size 0 the path is "/empty" and the name is not used to build
    // it, which is why "etc/autorun.scr" is a bad name at size 5 but not at size 0.
    struct Case {
        const char* name;
        // True when the name is only the beginning of the one that was sent. This is decided
        // before the ending is looked at.
        bool cut;
        int32_t size;
        ReceivedFile role;
        const char* path;
    } cases[] = {
        {"autorun.scr", false, 120, ReceivedFile::configuration, "/mnt/autorun.scr"},
        {"autorun.scr", false, 0, ReceivedFile::configuration, "/empty"},
        {"a.scr", false, 1, ReceivedFile::configuration, "/mnt/a.scr"},
        {".scr", false, 10, ReceivedFile::package, ""},
        {"X.SCR", false, 10, ReceivedFile::package, ""},
        {"autorun.scr.opk", false, 10, ReceivedFile::package, ""},
        {"system.opk", false, 0, ReceivedFile::package, ""},
        {"etc/autorun.scr", false, 5, ReceivedFile::bad_name, ""},
        {"etc/autorun.scr", false, 0, ReceivedFile::configuration, "/empty"},
        // A name cut to 31 characters: the full name may or may not end in
        // ".scr", so neither role can be chosen.
        {"abcdefghijklmnopqrstuvwxyza.scr", true, 5, ReceivedFile::name_too_long, ""},
        {"abcdefghijklmnopqrstuvwxyzabcde", true, 5, ReceivedFile::name_too_long, ""},
    };
    for (const Case& c : cases) {
        char path[80] = "";
        EXPECT_EQ(classify_received_file(c.name, c.cut, c.size, path, sizeof path), c.role) << c.name;
        // For the other roles the path is not compared, so nothing should rely on its content
        // then.
        if (c.role == ReceivedFile::configuration) {
            EXPECT_STREQ(path, c.path) << c.name;
        }
    }
}

}  // namespace
