// The disk preparation shared by every installation mode.
#pragma once

#include "disk/target_disk.h"

// True once run_install_sequence has written an old configuration store
// back into the new root (also when that failed part way): the packages
// installed after it must leave what is there as the operator kept it.
extern bool configuration_written_back;

// Optionally saves "/mnt/orba/store" of the old system, partitions, formats
// and mounts the disk on "/mnt", writes lilo.conf and fstab, creates the
// base directories and writes the saved store back. True when the new
// system is ready on "/mnt"; false after its error line.
bool run_install_sequence(const TargetDisk& disk, bool keep_config);
