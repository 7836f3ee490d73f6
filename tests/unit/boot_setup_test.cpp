/*
 * Checks the code that makes a target disk bootable: the writers of etc/lilo.conf and etc/fstab,
 * and the functions that read and write the first sector. The configuration tests describe a disk
 * by device name and geometry, call the writers on a scratch root and compare the files with the
 * expected text. The sector tests use plain files or a device node in place of a disk. An fclose
 * defined here replaces the C library's, and fail_fclose makes it report a full disk.
 */
#include "disk/boot_setup.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/disk/tool_fixture.h"

// Fault injection: while set, closing a stream fails as its last flush does
// on a full disk (the stream is closed all the same).
static bool fail_fclose = false;

extern "C" int fclose(FILE* stream) {
    using Real = int (*)(FILE*);
    // RTLD_NEXT finds the C library's fclose, the next one in lookup order; a plain lookup of the
    // name would find this function again and recurse.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fclose"));
    int result = real(stream);
    if (!fail_fclose) return result;
    errno = ENOSPC;
    return EOF;
}

namespace {

namespace fs = std::filesystem;
using disk_test::read_file;
using disk_test::TempDir;
using disk_test::write_file;

struct LayoutCase {
    uint32_t cylinders;
    uint32_t cylinder_bytes;
    std::string lilo_root;
    std::string fstab;
};

TEST(BootSetupTest, ConfigurationFilesForEachLayout) {
    const std::string tail = "none /proc proc defaults 0 0\nnone /dev/pts devpts gid=5,mode=620 0 0\n";
    // At 1024 cylinders a separate /boot takes partition 1 and the root moves to partition 2; 1023
    // cylinders keep one partition. In these rows the root's type follows the size: 1024 x 8225280
    // is about 8.4 GB and gives ext3, while 1024 x 40960 and 80 x 524288 are both 41943040 bytes
    // and give ext2.
    const LayoutCase cases[] = {
        {1024, 8225280, "/dev/hda2",
         "/dev/hda2  /     ext3 defaults 1 1\n/dev/hda1  /boot ext2 defaults 1 2\n" + tail},
        {1024, 40960, "/dev/hda2",
         "/dev/hda2  /     ext2 defaults 1 1\n/dev/hda1  /boot ext2 defaults 1 2\n" + tail},
        {1023, 8225280, "/dev/hda1", "/dev/hda1  /     ext3 defaults 1 1\n" + tail},
        {80, 524288, "/dev/hda1", "/dev/hda1  /     ext2 defaults 1 1\n" + tail},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.cylinders) + " x " + std::to_string(c.cylinder_bytes));
        TempDir root;
        TargetDisk disk;
        std::strcpy(disk.device, "/dev/hda");
        disk.set_geometry(c.cylinders, c.cylinder_bytes);

        ASSERT_TRUE(write_lilo_conf(disk, root.path().c_str()));
        ASSERT_TRUE(write_fstab(disk, root.path().c_str()));
        EXPECT_EQ(read_file(root.path() / "etc/lilo.conf"),
                  "boot=/dev/hda1\nmap=/boot/map\ninstall=/boot/boot.b\nlba32\nimage=/boot/vmlinuz\n"
                  "  label=System\n  root=" + c.lilo_root + "\n  read-only\n");
        EXPECT_EQ(read_file(root.path() / "etc/fstab"), c.fstab);
        for (const char* name : {"etc/lilo.conf", "etc/fstab"})
            EXPECT_EQ(fs::status(root.path() / name).permissions(), fs::perms(0644)) << name;
        EXPECT_EQ(fs::exists(root.path() / ".nofsck"), disk.journal);
        if (disk.journal) {
            EXPECT_EQ(fs::file_size(root.path() / ".nofsck"), 0u);
        }
    }
}

TEST(BootSetupTest, ExistingFilesAreReplacedAndMissingRootFails) {
    TempDir root;
    TargetDisk disk;
    std::strcpy(disk.device, "/dev/sda");
    disk.set_geometry(100, 516096);
    fs::create_directory(root.path() / "etc");
    // The old content is longer than the new, so a writer that did not truncate would leave 500
    // bytes. The new file has 104: 35 for the root line, 29 for /proc and 40 for /dev/pts.
    write_file(root.path() / "etc/fstab", std::string(500, '#'));
    ASSERT_TRUE(write_fstab(disk, root.path().c_str()));
    EXPECT_EQ(read_file(root.path() / "etc/fstab").substr(0, 35), "/dev/sda1  /     ext3 defaults 1 1\n");
    EXPECT_EQ(fs::file_size(root.path() / "etc/fstab"), 104u);

    const std::string missing = (root.path() / "no/such/root").string();
    EXPECT_FALSE(write_lilo_conf(disk, missing.c_str()));
    EXPECT_FALSE(write_fstab(disk, missing.c_str()));
}

TEST(BootSetupTest, ConfigurationLostOnClosingIsAFailure) {
    TargetDisk disk;
    std::strcpy(disk.device, "/dev/sda");
    disk.set_geometry(100, 516096);
    struct Case {
        const char* file;
        bool (*write)(const TargetDisk&, const char*);
    };
    for (const Case& c : {Case{"lilo.conf", write_lilo_conf}, Case{"fstab", write_fstab}}) {
        SCOPED_TRACE(c.file);
        TempDir root;
        // The flag covers just this call, because while it is set every fclose in the process
        // reports failure. The second call, on the same root, shows that the injected error alone
        // made the first one fail.
        fail_fclose = true;
        bool written = c.write(disk, root.path().c_str());
        fail_fclose = false;
        EXPECT_FALSE(written);
        EXPECT_TRUE(c.write(disk, root.path().c_str()));
    }
    // No journal marker for an fstab that did not get written.
    TempDir root;
    fail_fclose = true;
    EXPECT_FALSE(write_fstab(disk, root.path().c_str()));
    fail_fclose = false;
    EXPECT_FALSE(fs::exists(root.path() / ".nofsck"));
}

// A disk image of 4 sectors: sector 0 holds old boot code, a table and a
// signature; every byte is different from its neighbours' pattern.
std::string old_disk() {
    std::string image(4 * 512, '\0');
    // The pattern starts 1, 8, 15 and repeats after 256 bytes, so content that is cleared or
    // shifted by a few bytes shows up in a comparison.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 1);
    image[510] = '\x55';
    image[511] = '\xaa';
    return image;
}

TEST(BootSetupTest, BootCodeReplacesOnlyTheCodeArea) {
    TempDir dir;
    const fs::path image = dir.path() / "disk";
    const std::string before = old_disk();
    write_file(image, before);

    install_boot_code(image.c_str());
    const std::string after = read_file(image);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, BOOT_CODE_SIZE),
              std::string(reinterpret_cast<const char*>(boot_code_block), BOOT_CODE_SIZE));
    // The 262 bytes from 184 up to the partition table at 446 must be zeros, so nothing of the old
    // boot code stays behind. From 446 on, the table, the signature and the other three sectors
    // keep their bytes.
    EXPECT_EQ(after.substr(184, 446 - 184), std::string(446 - 184, '\0'));
    EXPECT_EQ(after.substr(446), before.substr(446));
}

TEST(BootSetupTest, UnreadableSectorIsNotWritten) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing";
    const fs::path short_disk = dir.path() / "short";
    write_file(short_disk, std::string(100, 'x'));

    testing::internal::CaptureStderr();
    install_boot_code(missing.c_str());
    install_boot_code(short_disk.c_str());
    const std::string errors = testing::internal::GetCapturedStderr();
    // The 100-byte file opens but cannot fill a 512-byte sector, and that short read is reported
    // with the text of ENODATA. Afterwards the missing file must still be missing and the short
    // one must not have grown.
    EXPECT_EQ(errors, "could not open MBR: No such file or directory\ncould not read MBR: No data available\n");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(read_file(short_disk), std::string(100, 'x'));

    unsigned char sector[512] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_mbr(missing.c_str(), sector));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not open MBR: No such file or directory\n");
    EXPECT_FALSE(fs::exists(missing));
}

TEST(BootSetupTest, WriteFailureIsReported) {
    // /dev/full opens normally and fails writes with ENOSPC, so the error comes from the write
    // step and not from opening.
    unsigned char sector[512] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_mbr("/dev/full", sector));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not write MBR: No space left on device\n");
}

}  // namespace
