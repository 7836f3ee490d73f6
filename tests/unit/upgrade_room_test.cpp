// Disk and memory against what an upgrade must hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "upgrade/room.h"

namespace fs = std::filesystem;
using namespace upgrade;

namespace {

// The constant is 64 bits wide, so products such as 512 * MiB are computed in 64 bits.
constexpr std::uint64_t MiB = 1 << 20;

class Room : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() / ("upgrade_room_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work);
    }
    void TearDown() override { fs::remove_all(work); }
    fs::path work;
};

TEST_F(Room, TheStagingImageHoldsEveryFileInWholeClustersAndFitsOrNot) {
    // 1000 files of one byte take a cluster each: 4 MB and more, whatever
    // their few bytes.
    EXPECT_GE(staging_bytes(std::vector<std::uint64_t>(1000, 1)), 1000 * 4096u);
    // The file of 4097 bytes needs two clusters of 4096, which gives the 8192 in the bound below.
    // The image must be larger still and a whole number of MiB.
    std::uint64_t image = staging_bytes({40 * MiB, 20 * MiB, 4097});
    EXPECT_GT(image, 60 * MiB + 8192);
    EXPECT_EQ(image % MiB, 0u);
    // Memory must hold the image, in_memory and 24 MiB more: 62 + 60 + 24 = 146 MiB in the last
    // case, over the 128 available. A disk one byte short of 62 MiB is shown as 61, since the
    // figure is rounded down.
    struct Case {
        std::uint64_t disk, memory, in_memory;
        const char* problem;  // empty: it fits
    } const cases[] = {
        {512 * MiB, 256 * MiB, 0, ""},
        {image, image + 24 * MiB, 0, ""},  // exactly
        {image - 1, 256 * MiB, 0, "the disk (61 MiB) is too small for the staging image (62 MiB)"},
        {512 * MiB, image + 24 * MiB - 1, 0, "too little memory"},
        {512 * MiB, 128 * MiB, 60 * MiB, "too little memory: the upgrade holds 146 MiB in memory, 128 MiB are available"},
    };
    // The messages above spell out figures that hold only for an image of 62 MiB, so another size
    // stops the test here.
    ASSERT_EQ(image, 62 * MiB);
    for (Case const& c : cases) {
        // The order of the arguments differs from the order of the fields in Case, and all four
        // are plain integers, so the compiler would not notice a swap.
        std::string problem = room_problem(image, c.in_memory, c.disk, c.memory);
        if (*c.problem) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
}

TEST_F(Room, TheDiskOfARootIsThePartitionsParentAndItsSizeAnImagesLength) {
    struct stat st;
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    // The real device number of the scratch directory names the link in the made-up sys tree, so
    // the test works on whatever file system holds it.
    std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    fs::path sys = work / "sys", disk = sys / "devices/pci0/ata1/block/sdb";
    fs::create_directories(disk / "sdb2");
    std::ofstream(disk / "sdb2/partition") << "2\n";
    fs::create_directories(sys / "dev/block");
    // The target is relative to dev/block, so two steps up lead to the top of the made-up tree.
    fs::create_symlink("../../devices/pci0/ata1/block/sdb/sdb2", sys / "dev/block" / number);
    std::string found, why;
    ASSERT_TRUE(disk_of(work.string(), sys.string(), found, why)) << why;
    EXPECT_EQ(found, "/dev/sdb");
    // A file system on a whole disk: that disk.
    fs::remove(disk / "sdb2/partition");
    ASSERT_TRUE(disk_of(work.string(), sys.string(), found, why)) << why;
    EXPECT_EQ(found, "/dev/sdb2");
    fs::remove(sys / "dev/block" / number);
    EXPECT_FALSE(disk_of(work.string(), sys.string(), found, why));
    EXPECT_NE(why.find("is on no disk"), std::string::npos) << why;

    fs::path image = work / "disk.img";
    std::ofstream(image).close();
    // Sets the length without writing 300 MiB of data.
    fs::resize_file(image, 300 * MiB);
    std::uint64_t bytes = 0;
    ASSERT_TRUE(disk_size(image.string(), bytes, why)) << why;
    EXPECT_EQ(bytes, 300 * MiB);
    EXPECT_FALSE(disk_size("/dev/null", bytes, why));
}

TEST_F(Room, AvailableMemoryIsMeminfosMemAvailable) {
    fs::path meminfo = work / "meminfo";
    // The three figures differ, so 300000 can only come from the MemAvailable line.
    std::ofstream(meminfo) << "MemTotal:        1000000 kB\nMemFree:          200000 kB\nMemAvailable:     300000 kB\n";
    std::uint64_t bytes = 0;
    std::string why;
    ASSERT_TRUE(available_memory(meminfo.string(), bytes, why)) << why;
    EXPECT_EQ(bytes, 300000u * 1024);
    // Opening the stream truncates the file, so MemTotal alone is left, and no other line may
    // stand in for the missing one.
    std::ofstream(meminfo) << "MemTotal:        1000000 kB\n";
    EXPECT_FALSE(available_memory(meminfo.string(), bytes, why));
    EXPECT_NE(why.find("no MemAvailable"), std::string::npos);
}

}  // namespace
