// The disks of the machine, as the partitioning tool's geometry report
// lists them, and the layout flags that follow from the geometry.
#pragma once

#include <cstdint>

// One disk: whole-disk device path and geometry, with the two layout flags.
struct TargetDisk {
    char device[32] = {};
    uint32_t cylinders = 0;
    uint32_t cylinder_bytes = 0;
    // Sectors per track of the geometry report (0: not known): partition 1
    // starts at that sector, so the sectors before it are the disk's gap.
    uint32_t track_sectors = 0;
    bool boot_partition = false;  // more than 1023 cylinders: separate /boot
    bool journal = false;         // more than 40 MiB: root with a journal

    // Sets both fields and derives both flags.
    void set_geometry(uint32_t cylinders, uint32_t cylinder_bytes);
    // The device path.
    const char* device_path() const { return device; }
};

// Parses one geometry line "/dev/xxx: C cylinders, H heads, S sectors/track"
// into disk. False for lines that are not a usable disk: fewer than four
// values, a device path that does not fit the record, no heads or sectors,
// or a cylinder size beyond 32 bits.
bool parse_geometry_line(const char* line, TargetDisk& disk);
// Runs "/sbin/sfdisk -g" and fills the process's table of four records;
// the table (its first record) or null when no disk was listed.
TargetDisk* discover_disks();
// The operator's name for a device ("SATA 1", ...), or the path itself.
const char* describe_disk(const char* path);
