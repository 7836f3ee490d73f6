/*
 * Turns the output of "/sbin/sfdisk -g" into disk records. discover_disks() hands the lines it
 * reads to parse_geometry_line(), which fills a record only after its checks have passed and
 * leaves the layout flags to set_geometry(). describe_disk() does not use those records and only
 * looks up a path among fixed names.
 */
#include "disk/target_disk.h"

#include <cstdio>
#include <cstring>

#include "disk/child_stream.h"
#include "disk/device_lines.h"

namespace {

constexpr int TABLE_SIZE = 4;
constexpr uint64_t JOURNAL_THRESHOLD = 41943040;  // 40 MiB

struct DiskName {
    const char* device;
    const char* description;
};

constexpr DiskName disk_names[] = {
    {"/dev/hda", "IDE Primary master (disk C)"},
    {"/dev/hdb", "IDE Primary slave (disk D)"},
    {"/dev/hdc", "IDE Secondary master (disk E)"},
    {"/dev/hdd", "IDE Secondary slave (disk F)"},
    {"/dev/sda", "SATA 1"},
    {"/dev/sdb", "SATA 2"},
    {"/dev/sdc", "SATA 3"},
    {"/dev/sdd", "SATA 4"},
    {"/dev/sde", "SATA 5"},
    {"/dev/sdf", "SATA 6"},
    {"/dev/sdg", "SATA 7"},
    {"/dev/sdh", "SATA 8"},
};

}  // namespace

void TargetDisk::set_geometry(uint32_t new_cylinders, uint32_t new_cylinder_bytes) {
    cylinders = new_cylinders;
    cylinder_bytes = new_cylinder_bytes;
    boot_partition = new_cylinders > 1023;
    // Multiplied in 64 bits: 1024 cylinders of 8225280 bytes make 8422686720, which does not fit
    // in 32.
    journal = uint64_t{new_cylinders} * new_cylinder_bytes > JOURNAL_THRESHOLD;
}

bool parse_geometry_line(const char* line, TargetDisk& disk) {
    char word[80] = {};
    unsigned cylinders = 0;
    unsigned heads = 0;
    unsigned sectors = 0;
    // The skipped words ("cylinders,", "heads,") are not counted, so a full line yields 4.
    if (std::sscanf(line, "%79s %u %*s %u %*s %u", word, &cylinders, &heads, &sectors) != 4)
        return false;
    size_t length = std::strlen(word);
    if (length > 0 && word[length - 1] == ':')
        word[--length] = '\0';
    // Measured without the colon, so a path of up to 31 characters fits with its NUL.
    if (length >= sizeof disk.device || heads == 0 || sectors == 0)
        return false;
    uint64_t cylinder_bytes = uint64_t{heads} * sectors * 512;
    if (cylinder_bytes > UINT32_MAX)
        return false;
    std::memcpy(disk.device, word, length + 1);
    disk.set_geometry(cylinders, static_cast<uint32_t>(cylinder_bytes));
    disk.track_sectors = sectors;
    return true;
}

TargetDisk* discover_disks() {
    // Static, so the returned pointer stays valid; another call overwrites the same records.
    static TargetDisk table[TABLE_SIZE];

    FILE* report = ChildStream::open_reader("/sbin/sfdisk", "-g", nullptr);
    if (!report)
        return nullptr;

    int count = 0;
    char line[128];
    // A rejected line does not advance count, so the next line is parsed into the same record.
    while (count < TABLE_SIZE && read_device_line(report, line, sizeof line))
        if (parse_geometry_line(line, table[count]))
            ++count;
    (void)ChildStream::close_and_wait(report);
    return count > 0 ? table : nullptr;
}

const char* describe_disk(const char* path) {
    for (const DiskName& name : disk_names)
        if (std::strcmp(path, name.device) == 0)
            return name.description;
    return path;
}
