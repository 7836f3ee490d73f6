/*
 * Checks the way from an sfdisk geometry report to disk records: first the flags derived from one
 * geometry, then a single report line, then whole reports run through discover_disks(). The
 * discovery tests replace /sbin/sfdisk by RecordingTools, which supplies the report set beforehand
 * and notes the command lines. A report has to be set before the call that is to read it. The
 * table that discover_disks() returns is used again by the next call, so a pointer from an earlier
 * call shows the later results.
 */
#include "disk/target_disk.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/child_stream.h"
#include "disk/gap_copy.h"
#include "tests/fixtures/disk/tool_fixture.h"

namespace {

using disk_test::RecordingTools;

struct Geometry {
    uint32_t cylinders;
    uint32_t cylinder_bytes;
    bool boot_partition;
    bool journal;
};

TEST(TargetDiskTest, GeometryDecidesTheLayoutFlags) {
    // Two thresholds are pinned here. A /boot partition is wanted from 1024 cylinders on, with
    // either cylinder size tried, and a journal only above 40 MiB: 80 x 524288 is 41943040 bytes
    // and has none, one cylinder more has it.
    const Geometry cases[] = {
        {1023, 8225280, false, true},  // the largest disk without /boot
        {1024, 8225280, true, true},
        {80, 524288, false, false},    // exactly 40 MiB
        {81, 524288, false, true},
        {1024, 4194304, true, true},   // 4 GiB: a 32-bit product would be 0
        {1025, 4194304, true, true},   // a 32-bit product would be 4 MiB
        {0, 0, false, false},
    };
    for (const Geometry& c : cases) {
        // A new record for each row, so that a flag left over from the row before cannot make this
        // one pass.
        TargetDisk disk;
        disk.set_geometry(c.cylinders, c.cylinder_bytes);
        SCOPED_TRACE(std::to_string(c.cylinders) + " x " + std::to_string(c.cylinder_bytes));
        EXPECT_EQ(disk.cylinders, c.cylinders);
        EXPECT_EQ(disk.cylinder_bytes, c.cylinder_bytes);
        EXPECT_EQ(disk.boot_partition, c.boot_partition);
        EXPECT_EQ(disk.journal, c.journal);
    }
}

// The first track's sectors come before partition 1: with fewer than 63
// the gap copy's area would overlap the partition.
TEST(TargetDiskTest, GeometryLineGivesTheSectorsBeforePartitionOne) {
    // The cylinder size is heads x sectors x 512, so 255 x 63 x 512 = 8225280 and 4 x 62 x 512 =
    // 126976. The rows with 62 and 63 sectors stand on either side of the gap copy's limit.
    const struct {
        const char* line;
        uint32_t cylinders, cylinder_bytes, track_sectors;
        bool gap_copy;
    } cases[] = {
        {"/dev/sda: 26 cylinders, 255 heads, 63 sectors/track\n", 26, 8225280, 63, true},
        {"/dev/hda: 406 cylinders, 16 heads, 63 sectors/track\n", 406, 516096, 63, true},
        {"/dev/sdb: 100 cylinders, 64 heads, 32 sectors/track\n", 100, 1048576, 32, false},
        {"/dev/sdc: 100 cylinders, 4 heads, 62 sectors/track\n", 100, 126976, 62, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TargetDisk disk;
        ASSERT_TRUE(parse_geometry_line(c.line, disk));
        EXPECT_EQ(disk.cylinders, c.cylinders);
        EXPECT_EQ(disk.cylinder_bytes, c.cylinder_bytes);
        EXPECT_EQ(disk.track_sectors, c.track_sectors);
        EXPECT_EQ(gap_copy_fits_before(disk.track_sectors), c.gap_copy);
    }
}

TEST(TargetDiskTest, DescriptionsMatchTheWholePath) {
    // Paths that only begin like a known disk, such as /dev/hda1, or stop short of one, such as
    // /dev/sd, come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/hda", "IDE Primary master (disk C)"}, {"/dev/hdd", "IDE Secondary slave (disk F)"},
        {"/dev/sda", "SATA 1"},  {"/dev/sdh", "SATA 8"},
        {"/dev/sdi", "/dev/sdi"}, {"/dev/hda1", "/dev/hda1"}, {"/dev/sd", "/dev/sd"},
    };
    for (const auto& [path, description] : cases)
        EXPECT_STREQ(describe_disk(path), description) << path;
    const char* unknown = "/dev/vdz";
    // EXPECT_EQ on two char pointers compares the addresses, not the text. The description of an
    // unknown disk therefore lives only as long as the caller's path.
    EXPECT_EQ(describe_disk(unknown), unknown);  // the argument itself, not a copy
}

struct Expected {
    std::string device;
    uint32_t cylinders;
    uint32_t cylinder_bytes;
};

struct DiscoveryCase {
    const char* name;
    std::string report;
    // In the order of the report, as the test compares them with the table by index.
    std::vector<Expected> disks;  // empty: no disk found
};

// Cut to length for the limit on device words: after "/dev/", substr(4) makes a path of 32
// characters, which is skipped, and substr(5) one of 31, which is kept.
const std::string long_word(31, 'x');

// Skipped lines leave no hole: the next usable line takes the next record. The size limit is
// traced by 65536 x 128 x 512 = 2^32, refused, and 65535 x 128 x 512 = 4294901760, accepted. In
// the long line, "Warning: " and 118 dashes fill 127 characters, so a reader taking 127 at a time
// would find /dev/hdz at the start of its second piece and must not take it for a line.
std::vector<DiscoveryCase> discovery_cases() {
    return {
        {"one disk among other lines",
         "Disk list\n"
         "sfdisk: cannot open /dev/hdc: No medium found\n"
         "/dev/sda: 1024 cylinders, 255 heads, 63 sectors/track\n"
         "done\n",
         {{"/dev/sda", 1024, 8225280}}},
        {"only the first four of five",
         "/dev/sda: 1 cylinders, 255 heads, 63 sectors/track\n"
         "/dev/sdb: 2 cylinders, 16 heads, 63 sectors/track\n"
         "/dev/sdc: 3 cylinders, 255 heads, 63 sectors/track\n"
         "/dev/sdd: 4 cylinders, 255 heads, 63 sectors/track\n"
         "/dev/sde: 5 cylinders, 255 heads, 63 sectors/track\n",
         {{"/dev/sda", 1, 8225280}, {"/dev/sdb", 2, 516096}, {"/dev/sdc", 3, 8225280}, {"/dev/sdd", 4, 8225280}}},
        {"one trailing colon removed",
         "/dev/hda: 10 cylinders, 16 heads, 63 sectors/track\n"
         "/dev/hdb 11 cylinders, 16 heads, 63 sectors/track\n"
         "/dev/hdc:: 12 cylinders, 16 heads, 63 sectors/track\n",
         {{"/dev/hda", 10, 516096}, {"/dev/hdb", 11, 516096}, {"/dev/hdc:", 12, 516096}}},
        {"short lines take no position",
         "/dev/hda: 100 cylinders, 16 heads\n"
         "/dev/hdb:\n"
         "/dev/hdc: many cylinders, 16 heads, 63 sectors/track\n"
         "/dev/hdd: 7 cylinders, 16 heads, 63 sectors/track\n",
         {{"/dev/hdd", 7, 516096}}},
        {"device words that do not fit the record are skipped",
         "/dev/" + long_word + ": 5 cylinders, 255 heads, 63 sectors/track\n"
         "/dev/" + long_word.substr(4) + ": 4 cylinders, 255 heads, 63 sectors/track\n"  // 32
         "/dev/" + std::string(100, 'y') + " 6 cylinders, 255 heads, 63 sectors/track\n"
         "/dev/" + long_word.substr(5) + ": 7 cylinders, 255 heads, 63 sectors/track\n",
         {{"/dev/" + long_word.substr(5), 7, 8225280}}},
        {"no heads or no sectors is no disk",
         "/dev/hda: 10 cylinders, 0 heads, 63 sectors/track\n"
         "/dev/hdb: 10 cylinders, 16 heads, 0 sectors/track\n"
         "/dev/hdc: 10 cylinders, 1 heads, 1 sectors/track\n",
         {{"/dev/hdc", 10, 512}}},
        {"a cylinder size beyond 32 bits is no disk",
         "/dev/hda: 10 cylinders, 65536 heads, 128 sectors/track\n"    // 2^32: would be 0
         "/dev/hdb: 10 cylinders, 65536 heads, 129 sectors/track\n"    // would be 32 MiB
         "/dev/hdc: 10 cylinders, 65535 heads, 128 sectors/track\n",
         {{"/dev/hdc", 10, 4294901760u}}},
        {"the tail of a long line is not a line",
         "Warning: " + std::string(118, '-') + "/dev/hdz: 9 cylinders, 16 heads, 63 sectors/track\n"
         "/dev/hda: 8 cylinders, 16 heads, 63 sectors/track\n",
         {{"/dev/hda", 8, 516096}}},
        {"no usable line", "sfdisk: no disks\n/dev/ is empty\n", {}},
        {"no output", "", {}},
    };
}

class DiscoveryTest : public testing::Test {
protected:
    void SetUp() override {
        std::strcpy(log_path, "/dev/null");
        // A fatal failure in SetUp keeps the test body from running, which matters as the reports
        // set there would otherwise not be what /sbin/sfdisk prints.
        ASSERT_TRUE(tools.bound()) << "needs root for a private mount namespace";
    }
    RecordingTools tools{{"/sbin/sfdisk"}};
};

TEST_F(DiscoveryTest, ReportsBecomeRecords) {
    for (const DiscoveryCase& c : discovery_cases()) {
        SCOPED_TRACE(c.name);
        // Report 0 answers whichever call comes, so one slot serves the whole loop; the numbered
        // reports of the next test belong to the first and second call.
        tools.set_report(0, c.report);
        TargetDisk* table = discover_disks();
        if (c.disks.empty()) {
            EXPECT_EQ(table, nullptr);
            continue;
        }
        ASSERT_NE(table, nullptr);
        // Only the expected records are compared, because those behind them may still hold disks
        // of an earlier case.
        for (size_t i = 0; i < c.disks.size(); ++i) {
            EXPECT_EQ(std::string(table[i].device_path()), c.disks[i].device);
            EXPECT_EQ(table[i].cylinders, c.disks[i].cylinders);
            EXPECT_EQ(table[i].cylinder_bytes, c.disks[i].cylinder_bytes);
        }
    }
    for (const std::string& call : tools.calls())
        EXPECT_EQ(call, "/sbin/sfdisk -g");
}

// The second report names one disk, so only record 0 is rewritten. Its 20 cylinders must also
// clear the /boot flag that 2000 cylinders had set, while records 1 and 2 keep what the first call
// stored.
TEST_F(DiscoveryTest, SecondCallReusesTheTable) {
    tools.set_report(1,
                     "/dev/sda: 2000 cylinders, 255 heads, 63 sectors/track\n"
                     "/dev/sdb: 3000 cylinders, 255 heads, 63 sectors/track\n"
                     "/dev/sdc: 4000 cylinders, 255 heads, 63 sectors/track\n");
    tools.set_report(2, "/dev/hda: 20 cylinders, 16 heads, 63 sectors/track\n");
    TargetDisk* first = discover_disks();
    TargetDisk* second = discover_disks();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_STREQ(first[0].device, "/dev/hda");
    EXPECT_EQ(first[0].cylinders, 20u);
    EXPECT_FALSE(first[0].boot_partition);
    EXPECT_STREQ(first[1].device, "/dev/sdb");  // beyond the count: kept
    EXPECT_EQ(first[1].cylinders, 3000u);
    EXPECT_TRUE(first[1].boot_partition);
    EXPECT_STREQ(first[2].device, "/dev/sdc");
    EXPECT_EQ(tools.calls().size(), 2u);
}

TEST_F(DiscoveryTest, NoDiskWhileAnotherStreamIsOpen) {
    tools.set_report(0, "/dev/sda: 2000 cylinders, 255 heads, 63 sectors/track\n");
    // The program does not matter; the stream counts as open until it is closed, even if the child
    // has long ended.
    FILE* other = ChildStream::open_reader("/bin/true", nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(discover_disks(), nullptr);
    // The refusal comes before sfdisk is started, not after a failed read.
    EXPECT_TRUE(tools.calls().empty());
    (void)ChildStream::close_and_wait(other);
    // Closing the other stream is enough for discovery to work again, with the same report.
    EXPECT_NE(discover_disks(), nullptr);
}

}  // namespace
