// Where an upgrade finds its packages: a package directory, or a staging
// image (made here as mkmedia makes one, with mkfs.vfat and mtools).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "upgrade/source.h"

namespace fs = std::filesystem;
using upgrade::source_packages;

namespace {

// Making the parents here also creates the stage directory that vfat fills, and the package
// directory of the first test.
void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the status of std::system, which is 0 only when the command ran and itself ended with 0.
int sh(std::string const& command) { return std::system(command.c_str()); }

class Source : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() / ("upgrade_source_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "scratch");
    }
    void TearDown() override { fs::remove_all(work); }

    // A vfat image holding files (name: contents).
    fs::path vfat(std::string const& name, std::vector<std::pair<std::string, std::string>> const& files) {
        // Both paths contain the image's name, so one test can build several images without mixing
        // their files.
        fs::path image = work / name, stage = work / ("stage-" + name);
        // The image is an empty file of 8 MiB formatted in place and filled with mcopy, so nothing
        // is mounted and the test needs no root.
        EXPECT_EQ(sh("truncate -s 8M " + image.string() + " && mkfs.vfat " + image.string() + " >/dev/null"), 0);
        for (auto const& [file, text] : files) {
            write_file(stage / file, text);
            // The variable turns off the checks mtools makes of an image's geometry, and the two
            // colons stand for the image given with -i.
            EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + image.string() + " " + (stage / file).string() + " ::" + file), 0);
        }
        return image;
    }

    // Empties the scratch before each call, so files copied for one source cannot show up in the
    // result of the next. An empty result means success, so a refusal without a cause would look
    // like one.
    std::string run(fs::path const& source, std::vector<std::string>& files) {
        std::string why;
        fs::remove_all(work / "scratch");
        fs::create_directories(work / "scratch");
        return source_packages(source.string(), (work / "scratch").string(), {}, files, why) ? "" : why;
    }

    fs::path work;
};

TEST_F(Source, ADirectoryGivesItsPackageFilesByName) {
    // README and old.opk.bak do not end in .opk, and sub.opk below does but is a directory; none
    // of the three may be listed. The packages are written with system first, yet expected with
    // dhcp first.
    for (const char* name : {"system-1.1.opk", "dhcp-1.1.opk", "README", "old.opk.bak"}) write_file(work / "dir" / name, "x");
    fs::create_directories(work / "dir/sub.opk");
    std::vector<std::string> files;
    EXPECT_EQ(run(work / "dir", files), "");
    EXPECT_EQ(files, (std::vector<std::string>{(work / "dir/dhcp-1.1.opk").string(), (work / "dir/system-1.1.opk").string()}));
}

TEST_F(Source, OfAStagingImageOnlyThePackagesAreTakenIntoTheScratch) {
    // The mbr and autorun.scr are what make a vfat image a staging image, as the refusals tested
    // below show. The kernel stands for content that must stay in the image.
    fs::path image = vfat("staging.img", {{"mbr", std::string(512, 'M')},
                                          {"autorun.scr", "set hostname edge\n"},
                                          {"system-1.1.opk", "system package"},
                                          {"ssh-1.1.opk", "ssh package"},
                                          {"vmlinuz", "a kernel nobody checked"}});
    std::vector<std::string> files;
    EXPECT_EQ(run(image, files), "");
    fs::path scratch = work / "scratch";
    EXPECT_EQ(files, (std::vector<std::string>{(scratch / "ssh-1.1.opk").string(), (scratch / "system-1.1.opk").string()}));
    // Reads the copy back, since a right list of names would not show that the contents came
    // along.
    std::ifstream in(scratch / "system-1.1.opk");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "system package");
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(scratch)) left.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no particular order, so they are sorted before the
    // comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"ssh-1.1.opk", "system-1.1.opk"}));
}

TEST_F(Source, WhatIsNoSourceIsRefusedWithTheCause) {
    write_file(work / "text", std::string(4096, 't'));
    fs::create_directories(work / "empty");
    // The two images are built while this table is initialised. The first lacks the marks of a
    // staging image; the second has them and gets as far as the copying of packages, where it
    // fails.
    struct Case {
        const char* what;
        fs::path source;
        const char* cause;
    } const cases[] = {
        {"missing", work / "nothing", "No such file or directory"},
        {"a plain file", work / "text", "is neither a package directory nor a staging image"},
        {"a character device", "/dev/null", "is neither a package directory nor a staging image"},
        {"a directory without packages", work / "empty", "holds no package"},
        {"a vfat image that is no staging", vfat("stick.img", {{"system-1.1.opk", "x"}}), "no mbr and autorun.scr"},
        {"a staging image without packages", vfat("bare.img", {{"mbr", "m"}, {"autorun.scr", ""}}), "packages cannot be copied"},
    };
    // A fresh list for each case, so that the last check shows that a refused source added no
    // file.
    for (Case const& c : cases) {
        std::vector<std::string> files;
        std::string why = run(c.source, files);
        EXPECT_NE(why.find(c.cause), std::string::npos) << c.what << ": '" << why << "'";
        EXPECT_TRUE(files.empty()) << c.what;
    }
}

}  // namespace
