#include "disk/partitioning.h"

#include <cstdio>

#include "base/mounts.h"
#include "disk/child_stream.h"
#include "disk/device_lines.h"

namespace {

constexpr uint64_t BOOT_PARTITION_BYTES = 10485760;  // 10 MiB

// Partition number of device in an 80-character buffer ("%s1", "%s2").
struct PartitionPath {
    char path[80];
    PartitionPath(const char* device, int number) {
        std::snprintf(path, sizeof path, "%s%d", device, number);
    }
};

// Cylinders of the boot partition: the fewest that hold 10 MiB. Formed in
// 64 bits so that a huge cylinder cannot wrap the sum to a size of 0.
uint32_t boot_partition_cylinders(uint32_t cylinder_bytes) {
    return static_cast<uint32_t>((BOOT_PARTITION_BYTES + cylinder_bytes - 1) / cylinder_bytes);
}

// True when the disk's layout fits its geometry: a two-partition disk must
// leave at least one cylinder for the root behind the boot partition.
bool layout_fits(const TargetDisk& disk) {
    if (disk.cylinders == 0)
        return false;
    if (!disk.boot_partition)
        return true;
    return disk.cylinder_bytes != 0 && boot_partition_cylinders(disk.cylinder_bytes) < disk.cylinders;
}

// Number of entries in the disk's present table: the dump's lines that
// name a partition device. -1 when the tool could not be started.
int count_old_entries(const char* device) {
    FILE* dump = ChildStream::open_reader("/sbin/sfdisk", "-d", "-uC", device, nullptr);
    if (!dump)
        return -1;
    int count = 0;
    char line[256];
    while (read_device_line(dump, line, sizeof line))
        ++count;
    (void)ChildStream::close_and_wait(dump);
    return count;
}

// Runs mke2fs on partition, with a journal when asked; true on exit 0.
bool make_file_system(const char* partition, bool journal) {
    int status = journal ? ChildStream::run_and_wait(nullptr, "/sbin/mke2fs", "-j", partition, nullptr)
                         : ChildStream::run_and_wait(nullptr, "/sbin/mke2fs", partition, nullptr);
    return status == 0;
}

// Mounts partition number of disk on mount_point as type.
bool mount_partition(const TargetDisk& disk, int number, const char* mount_point, const char* type) {
    PartitionPath partition(disk.device, number);
    return base::mount_fs(partition.path, mount_point, type);
}

}  // namespace

bool create_partitions(const TargetDisk& disk) {
    if (!layout_fits(disk))
        return false;
    int old_entries = count_old_entries(disk.device);
    if (old_entries < 0)
        return false;

    FILE* table = ChildStream::open_writer("/sbin/sfdisk", "-q", "-uC", disk.device, ">null", nullptr);
    if (!table)
        return false;
    int first_empty = 1;
    if (disk.boot_partition) {
        uint32_t boot = boot_partition_cylinders(disk.cylinder_bytes);
        std::fprintf(table, "0,%u,83,*\n", boot);
        std::fprintf(table, "%u,%u,83,-\n", boot, disk.cylinders - boot);
        first_empty = 2;
    } else {
        std::fprintf(table, "0,%u,83,*\n", disk.cylinders);
    }
    for (int entry = first_empty; entry < old_entries; ++entry)
        std::fputs("0,0,0\n", table);
    (void)ChildStream::close_and_wait(table);
    return true;
}

bool format_partitions(const TargetDisk& disk) {
    // Only the root gets a journal; "/boot" stays ext2.
    PartitionPath first(disk.device, 1);
    if (!make_file_system(first.path, disk.journal && !disk.boot_partition))
        return false;
    if (!disk.boot_partition)
        return true;
    PartitionPath second(disk.device, 2);
    return make_file_system(second.path, disk.journal);
}

bool mount_target(const TargetDisk& disk, const char* mount_point, bool with_boot) {
    struct Attempt {
        int partition;
        const char* type;
    };
    // Partition 2 first: where it holds a file system, it is the root of
    // the two-partition layout and partition 1 is "/boot".
    constexpr Attempt attempts[] = {{2, "ext3"}, {1, "ext3"}, {2, "ext2"}, {1, "ext2"}};

    int mounted = 0;
    for (const Attempt& attempt : attempts) {
        if (mount_partition(disk, attempt.partition, mount_point, attempt.type)) {
            mounted = attempt.partition;
            break;
        }
    }
    if (mounted == 0)
        return false;
    if (mounted == 1 || !with_boot)
        return true;

    char boot[80];
    std::snprintf(boot, sizeof boot, "%s/boot", mount_point);
    (void)base::make_directory(boot, 0755);  // usually exists already
    if (mount_partition(disk, 1, boot, "ext2"))
        return true;
    (void)base::unmount(mount_point);
    return false;
}
