// The image written over a disk (image files here): all of it, sector 0
// last, so that a write that fails leaves the old boot sector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fd.h"
#include "upgrade/last_step.h"

namespace fs = std::filesystem;

namespace {

std::string pattern(std::size_t size, char seed) {
    std::string data(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 512, so a sector written to the
    // neighbouring place is noticed. The seeds "i" and "d" make image and old disk differ at every
    // offset.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 % 251);
    return data;
}

std::string read(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LastStep : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() / ("upgrade_last_step_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work);
        // The five extra sectors keep the size from being a whole number of MiB, and 3 MiB goes
        // past the 2 MiB limit set in the failure test.
        image = pattern(3 * 1024 * 1024 + 512 * 5, 'i');
        old_disk = pattern(8 * 1024 * 1024, 'd');
        std::ofstream(work / "image", std::ios::binary) << image;
        std::ofstream(work / "disk", std::ios::binary) << old_disk;
    }
    void TearDown() override { fs::remove_all(work); }

    bool write(std::string& why) {
        base::Fd in(::open((work / "image").c_str(), O_RDONLY));
        // Opened without O_TRUNC, so the bytes behind the image can survive.
        base::Fd out(::open((work / "disk").c_str(), O_WRONLY));
        return upgrade::write_image(in.get(), out.get(), why);
    }

    fs::path work;
    std::string image, old_disk;
};

TEST_F(LastStep, TheWholeImageLandsAtTheStartAndTheRestOfTheDiskStays) {
    std::string why;
    ASSERT_TRUE(write(why)) << why;
    std::string disk = read(work / "disk");
    ASSERT_EQ(disk.size(), old_disk.size());
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes on failure.
    EXPECT_TRUE(disk.compare(0, image.size(), image) == 0);
    EXPECT_TRUE(disk.compare(image.size(), std::string::npos, old_disk, image.size()) == 0);
}

TEST_F(LastStep, AWriteThatFailsLeavesTheOldBootSector) {
    // Writes beyond 2 MiB fail (EFBIG), as a disk that stops taking them.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered; with the hard limit untouched, it can be raised again
    // afterwards.
    struct rlimit limit{2 << 20, saved.rlim_max};
    // By default SIGXFSZ ends the process; when it is ignored, the write returns EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string why;
    bool written = write(why);
    // The limit goes back before any check, as it holds for every file the process writes.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(written);
    EXPECT_NE(why.find("writing the disk"), std::string::npos) << why;
    std::string disk = read(work / "disk");
    EXPECT_TRUE(disk.compare(0, 512, old_disk, 0, 512) == 0);   // the old sector 0
    EXPECT_TRUE(disk.compare(512, 1024, image, 512, 1024) == 0);  // the image's next sectors came first
}

}  // namespace
