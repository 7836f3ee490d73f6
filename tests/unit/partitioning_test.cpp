/*
 * Drives create_partitions and format_partitions with RecordingTools bound over sfdisk and mke2fs,
 * so that command lines and the text fed to them can be compared. A table case sets the dump that
 * the first sfdisk run reports, then reads what the second run got as input. Reports, inputs and
 * exit statuses go by the number of the call, counted from 1 within one RecordingTools, so the
 * loops that use them bind a fresh one for each case.
 */
#include "disk/partitioning.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/child_stream.h"
#include "tests/fixtures/disk/tool_fixture.h"

namespace {

using disk_test::RecordingTools;

// A table dump as the partitioning tool writes it, with entries lines.
std::string dump(int entries) {
    std::string text = "label: dos\nlabel-id: 0x1234abcd\ndevice: /dev/hda\nunit: sectors\n\n";
    for (int i = 1; i <= entries; ++i)
        text += "/dev/hda" + std::to_string(i) + " : start=63, size=100, type=83\n";
    return text;
}

TargetDisk make_disk(uint32_t cylinders, uint32_t cylinder_bytes) {
    TargetDisk disk;
    std::strcpy(disk.device, "/dev/hda");
    disk.set_geometry(cylinders, cylinder_bytes);
    return disk;
}

class ToolsTest : public testing::Test {
protected:
    void SetUp() override {
        std::strcpy(log_path, "/dev/null");
        ASSERT_TRUE(tools.bound()) << "needs root for a private mount namespace";
    }
    RecordingTools tools{{"/sbin/sfdisk", "/sbin/mke2fs"}};
};

// The lines in input number the larger of new partitions and old entries: an old table of 4 and
// one new partition give one real line and three of 0,0,0.
struct TableCase {
    const char* name;
    uint32_t cylinders;
    uint32_t cylinder_bytes;
    int old_entries;  // -1: the disk holds no table
    std::string input;
};

TEST_F(ToolsTest, NewTableIsWrittenInCylinders) {
    // Up to 1023 cylinders there is one partition; from 1024 on, 10 MiB of boot partition rounded
    // up to whole cylinders comes first: 10485760 / 516096 is 20.3, so 21. With cylinders of
    // 4290000000 bytes, adding 10485759 to round up passes 32 bits and would wrap to 0 cylinders.
    const TableCase cases[] = {
        {"1023 cylinders: one partition", 1023, 8225280, 4, "0,1023,83,*\n0,0,0\n0,0,0\n0,0,0\n"},
        {"1024 cylinders: boot and root", 1024, 8225280, 4, "0,2,83,*\n2,1022,83,-\n0,0,0\n0,0,0\n"},
        {"no old table", 1024, 8225280, -1, "0,2,83,*\n2,1022,83,-\n"},
        {"old table of one entry", 1023, 8225280, 1, "0,1023,83,*\n"},
        {"16 heads: 21 boot cylinders", 2000, 516096, 2, "0,21,83,*\n21,1979,83,-\n"},
        {"one cylinder left for the root", 1025, 10240, 4, "0,1024,83,*\n1024,1,83,-\n0,0,0\n0,0,0\n"},
        {"40 MiB", 80, 524288, 0, "0,80,83,*\n"},
        {"cylinders of nearly 4 GiB: one boot cylinder", 1024, 4290000000u, 0, "0,1,83,*\n1,1023,83,-\n"},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTools run{{"/sbin/sfdisk"}};
        run.set_report(1, c.old_entries < 0 ? "" : dump(c.old_entries));
        ASSERT_TRUE(create_partitions(make_disk(c.cylinders, c.cylinder_bytes)));
        EXPECT_EQ(run.calls(), (std::vector<std::string>{"/sbin/sfdisk -d -uC /dev/hda",
                                                         "/sbin/sfdisk -q -uC /dev/hda"}));
        EXPECT_EQ(run.input(2), c.input);
    }
}

TEST_F(ToolsTest, TailOfALongDumpLineIsNoEntry) {
    // The first entry is longer than a line buffer, and what lies past the
    // buffer starts like a device line.
    std::string first = "/dev/hda1 : start=63, size=100, type=83, name=\"";
    // Exactly 255 characters come before /dev/hda9, so a reader taking 255 at a time would begin
    // its next piece there. The old table has two entries; counting the tail would add another
    // 0,0,0 line.
    first += std::string(255 - first.size(), 'x') + "/dev/hda9 : start=1\"\n";
    RecordingTools run{{"/sbin/sfdisk"}};
    run.set_report(1, dump(0) + first + "/dev/hda2 : start=163, size=100, type=83\n");
    ASSERT_TRUE(create_partitions(make_disk(1023, 8225280)));
    EXPECT_EQ(run.input(2), "0,1023,83,*\n0,0,0\n");
}

TEST_F(ToolsTest, DiskTooSmallForItsLayoutIsRefused) {
    // 10 MiB is 1024 cylinders of 10240 bytes or 2560 of 4096, so the first two disks keep no
    // cylinder for the root.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {1024, 10240},  // the boot partition alone takes every cylinder
        {1100, 4096},   // it would take more than the disk
        {2000, 0},      // no cylinder size at all
        {0, 8225280},   // no cylinders
    };
    for (const auto& [cylinders, bytes] : cases) {
        EXPECT_FALSE(create_partitions(make_disk(cylinders, bytes))) << cylinders << " x " << bytes;
        EXPECT_TRUE(tools.calls().empty()) << cylinders << " x " << bytes;
    }
}

TEST_F(ToolsTest, NoTableWhileAnotherStreamIsOpen) {
    // /bin/true is not a recorded tool, so it leaves the call list empty; its stream stays open
    // until create_partitions has answered.
    FILE* other = ChildStream::open_reader("/bin/true", nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(create_partitions(make_disk(1024, 8225280)));
    (void)ChildStream::close_and_wait(other);
    EXPECT_TRUE(tools.calls().empty());
}

struct FormatCase {
    const char* name;
    uint32_t cylinders;
    uint32_t cylinder_bytes;
    std::vector<std::string> calls;
};

TEST_F(ToolsTest, OnlyTheRootGetsAJournal) {
    // 80 cylinders of 524288 bytes and 1024 of 40960 are both exactly 41943040 bytes: a disk has
    // to be larger to get -j.
    const FormatCase cases[] = {
        {"one partition over 40 MiB", 1023, 8225280, {"/sbin/mke2fs -j /dev/hda1"}},
        {"one partition of 40 MiB", 80, 524288, {"/sbin/mke2fs /dev/hda1"}},
        {"two partitions over 40 MiB", 1024, 8225280, {"/sbin/mke2fs /dev/hda1", "/sbin/mke2fs -j /dev/hda2"}},
        {"two partitions of 40 MiB", 1024, 40960, {"/sbin/mke2fs /dev/hda1", "/sbin/mke2fs /dev/hda2"}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTools run{{"/sbin/mke2fs"}};
        EXPECT_TRUE(format_partitions(make_disk(c.cylinders, c.cylinder_bytes)));
        EXPECT_EQ(run.calls(), c.calls);
    }
}

TEST_F(ToolsTest, FormattingStopsAtTheFirstFailure) {
    tools.set_exit_status(1, 1);
    EXPECT_FALSE(format_partitions(make_disk(1024, 8225280)));
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"/sbin/mke2fs /dev/hda1"});

    RecordingTools second{{"/sbin/mke2fs"}};
    // The boot partition succeeds and the root fails: both calls are made, and the result is still
    // false.
    second.set_exit_status(2, 1);
    EXPECT_FALSE(format_partitions(make_disk(1024, 8225280)));
    EXPECT_EQ(second.calls().size(), 2u);
}

}  // namespace
