/*
 * Runs the installation sequence with recording replacements for sfdisk and mke2fs, on a disk
 * whose partitions do not exist. The fixture binds the tools before each test, run_sequence
 * captures what is printed, and each test compares the text, the result and the number of tool
 * calls. Since mounting cannot succeed here, the furthest a run gets is the mount error.
 */
#include "disk/install_sequence.h"

#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "disk/child_stream.h"
#include "tests/fixtures/disk/tool_fixture.h"

namespace {

using disk_test::RecordingTools;

// The disk's partitions do not exist, so nothing of it can be mounted.
TargetDisk absent_disk() {
    TargetDisk disk;
    std::strcpy(disk.device, "/dev/disk-test-absent");
    disk.set_geometry(1024, 8225280);
    return disk;
}

// Runs the sequence and returns what it printed, each run of progress
// dots cut down to the step's own "...".
std::string run_sequence(bool keep_config, bool& result) {
    testing::internal::CaptureStdout();
    result = run_install_sequence(absent_disk(), keep_config);
    std::fflush(stdout);
    // Three or more dots before a line end become three, so the seconds a step took do not matter.
    return std::regex_replace(testing::internal::GetCapturedStdout(), std::regex(R"(\.\.\.\.*\n)"), "...\n");
}

class InstallSequenceTest : public testing::Test {
protected:
    void SetUp() override {
        std::strcpy(log_path, "/dev/null");
        ASSERT_TRUE(tools.bound()) << "needs root for a private mount namespace";
    }
    RecordingTools tools{{"/sbin/sfdisk", "/sbin/mke2fs"}};
};

TEST_F(InstallSequenceTest, FailedStepsEndTheSequenceWithTheirLine) {
    bool result = true;
    tools.set_exit_status(3, 1);  // sfdisk -d, sfdisk -q, then mke2fs
    EXPECT_EQ(run_sequence(true, result),
              "Creating partition...\nFormatting disk...\nERROR: could not format partitions\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(tools.calls().size(), 3u);

    // No exit status is set here, so partitioning and formatting pass and the run stops at the
    // mount.
    RecordingTools formats{{"/sbin/sfdisk", "/sbin/mke2fs"}};
    EXPECT_EQ(run_sequence(false, result),
              "Creating partition...\nFormatting disk...\nERROR: could not mount filesystem\n");
    EXPECT_FALSE(result);
    EXPECT_EQ(formats.calls().size(), 4u);
}

TEST_F(InstallSequenceTest, PartitioningThatCannotStartIsFatal) {
    // While this other child stream is open the sequence cannot start its partitioning, as the
    // empty call list shows.
    FILE* other = ChildStream::open_reader("/bin/true", nullptr);
    ASSERT_NE(other, nullptr);
    bool result = true;
    const std::string output = run_sequence(false, result);
    (void)ChildStream::close_and_wait(other);
    EXPECT_EQ(output, "Creating partition...\nERROR: could not create partitions\n");
    EXPECT_FALSE(result);
    EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
