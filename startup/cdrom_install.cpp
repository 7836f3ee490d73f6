// Placeholder until this piece is implemented; replaced by its owner.
#include "startup/cdrom_install.h"
const char* const cdrom_devices[] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", nullptr};
bool install_from_cdrom(TargetDisk&) { return false; }
bool find_target_disk(TargetDisk&) { return false; }
bool install_cdrom_packages(TargetDisk&) { return false; }
