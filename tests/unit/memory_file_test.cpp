// A whole file held in memory and handed out in pieces.
#include "startup/memory_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class MemoryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/memory_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the path is handed to a load.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir;
};

// Reads the record to its end in pieces of at most piece bytes.
std::string drain(MemoryFile& file, uint32_t piece) {
    std::string out;
    // This is the upper limit for piece; the callers use 3 and 4096.
    char buffer[8192];
    for (;;) {
        uint32_t n = file.read(buffer, piece);
        EXPECT_LE(n, piece);
        // A read of 0 bytes is the only sign of the end, so the loop relies on read never giving 0
        // while data is left.
        if (n == 0) return out;
        out.append(buffer, n);
    }
}

TEST_F(MemoryFileTest, HandsOutTheWholeFileInPiecesOfAtMostTheMaximum) {
    std::string content;
    // Each round adds a letter and its number, 48890 bytes in all, so pieces of 4096 end in a
    // shorter one. The running numbers make a repeated or skipped piece show up.
    for (int i = 0; i < 10000; ++i) content += char('a' + i % 26) + std::to_string(i);
    MemoryFile file;
    ASSERT_TRUE(file.load(write("package.opk", content).c_str()));
    EXPECT_EQ(file.size, content.size());
    EXPECT_EQ(file.position, 0u);
    EXPECT_EQ(drain(file, 4096), content);
    EXPECT_EQ(file.position, file.size);
    char byte;
    EXPECT_EQ(file.read(&byte, 1), 0u) << "stays at the end";
}

TEST_F(MemoryFileTest, EmptyFileLoadsWithoutDataAndReadsNothing) {
    MemoryFile file;
    ASSERT_TRUE(file.load(write("empty.opk", "").c_str()));
    EXPECT_EQ(file.size, 0u);
    // An empty file is a success without a buffer, so a null data pointer alone does not mean that
    // the load failed.
    EXPECT_EQ(file.data, nullptr);
    char byte;
    EXPECT_EQ(file.read(&byte, 1), 0u);
}

TEST_F(MemoryFileTest, ReleaseEmptiesTheRecordForAnotherLoad) {
    MemoryFile file;
    ASSERT_TRUE(file.load(write("first", "first content").c_str()));
    char buffer[5];
    // Reading 5 of the 13 bytes leaves the position in mid-file, so release has to reset it for
    // the next load to start at the front.
    ASSERT_EQ(file.read(buffer, sizeof buffer), 5u);
    file.release();
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(file.position, 0u);
    EXPECT_EQ(file.data, nullptr);
    ASSERT_TRUE(file.load(write("second", "second").c_str()));
    EXPECT_EQ(drain(file, 3), "second");
}

TEST_F(MemoryFileTest, FailsForMissingAndUnreadableFilesAndHoldsNothing) {
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"missing file", dir + "/missing.opk"},
        // Opens and has a size, but every read fails.
        {"directory", dir},
    };
    for (const Case& c : cases) {
        MemoryFile file;
        EXPECT_FALSE(file.load(c.path.c_str())) << c.what;
        char byte;
        // A failed load must leave a record that can still be read from and simply yields nothing.
        EXPECT_EQ(file.read(&byte, 1), 0u) << c.what;
    }
}

// A sysfs attribute claims a whole page but yields only a few bytes: the
// file ends before its recorded size. The load must fail, not wait.
TEST_F(MemoryFileTest, FileEndingBeforeItsSizeFailsTheLoad) {
    const char* path = "/sys/kernel/uevent_seqnum";
    struct stat status;
    // The test needs a file whose recorded size is well above its content; where the attribute is
    // absent or reports a small size, it is skipped.
    if (stat(path, &status) != 0 || status.st_size < 64) GTEST_SKIP() << "no sysfs attribute";
    std::ifstream in(path);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_LT(content.size(), size_t(status.st_size)) << "fixture must end early";

    MemoryFile file;
    EXPECT_FALSE(file.load(path));
    // The bytes that did arrive before the early end must be dropped as well, not kept as a short
    // file.
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(file.data, nullptr);
}

}  // namespace
