// The staging-partition ("hard disk") installation.
#pragma once

#include "disk/target_disk.h"

// Devices tried for the staging file system, null-terminated.
extern const char* const staging_devices[];

// The whole staging mode; true when the software was installed.
bool install_from_staging(TargetDisk& disk);
