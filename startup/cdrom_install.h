// The CD-ROM installation and the disk search it shares with the network mode.
#pragma once

#include "disk/target_disk.h"

// Devices tried for the CD, null-terminated.
extern const char* const cdrom_devices[];

// The whole CD-ROM mode; true when the software was installed.
bool install_from_cdrom(TargetDisk& disk);
// Looks for disks (20 attempts), takes the first, names it and installs the
// boot code into its sector 0; false after "no harddrives found".
bool find_target_disk(TargetDisk& disk);
// From mounting the CD to "Software installed."; true when installed.
bool install_cdrom_packages(TargetDisk& disk);
