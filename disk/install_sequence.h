// The disk preparation shared by every installation mode.
#pragma once

#include <string>

#include "disk/target_disk.h"

// True once run_install_sequence has written an old configuration store
// back into the new root (also when that failed part way): the packages
// installed after it must leave what is there as the operator kept it.
extern bool configuration_written_back;

// Optionally saves "/mnt/orba/store" of the old system, partitions, formats
// and mounts the disk on "/mnt", writes lilo.conf and fstab, creates the
// base directories and writes the saved store back. True when the new
// system is ready on "/mnt"; false after its error line.
//
// Whatever it carries across the erasure also goes, before partitioning,
// into a checked copy in the disk's gap before the first partition (see
// disk/gap_copy.h), which settle_new_system clears once the new system
// holds it durably; with keep_config, a copy that an interrupted
// installation left there is taken in preference to the disk's store (one
// line says so). Without anything to carry, the gap is cleared.
bool run_install_sequence(const TargetDisk& disk, bool keep_config);
// The same with the staging flow's start-up script, which the copy then
// also holds: the flow writes "/mnt/autorun.scr" itself and calls
// settle_new_system after it; staged_script null is the call above.
bool run_install_sequence(const TargetDisk& disk, bool keep_config, const std::string* staged_script);

// Flushes the file system on "/mnt" to the disk (syncfs: files,
// directories and journal, the disk's write cache included), then clears
// the gap copy that the last run_install_sequence wrote on its disk. True
// when nothing was held or both were done; false after its error line
// (the copy then stays, for the next installation to take).
bool settle_new_system();
