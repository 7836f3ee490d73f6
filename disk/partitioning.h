// Partitioning, formatting and mounting of the target disk.
#pragma once

#include "disk/target_disk.h"

// Writes the new partition table with "/sbin/sfdisk"; true when both runs
// of the tool could be started (and the disk is large enough).
bool create_partitions(const TargetDisk& disk);
// Makes the file systems with "/sbin/mke2fs"; true when every run exited 0.
bool format_partitions(const TargetDisk& disk);
// Mounts the root file system found on the disk on mount_point (and, for a
// two-partition layout with with_boot, partition 1 on mount_point/boot).
// True when mounted; nothing stays mounted on false.
bool mount_target(const TargetDisk& disk, const char* mount_point, bool with_boot);
