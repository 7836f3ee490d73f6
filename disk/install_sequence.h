// The disk preparation shared by every installation mode.
#pragma once

#include "disk/target_disk.h"

// Optionally saves "/mnt/orba/store" of the old system, partitions, formats
// and mounts the disk on "/mnt", writes lilo.conf and fstab, creates the
// base directories and writes the saved store back. True when the new
// system is ready on "/mnt"; false after its error line.
bool run_install_sequence(const TargetDisk& disk, bool keep_config);
