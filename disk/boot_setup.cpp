// Placeholder until this piece is implemented; replaced by its owner.
#include "disk/boot_setup.h"
bool read_mbr(const char*, unsigned char*) { return false; }
bool write_mbr(const char*, const unsigned char*) { return false; }
void install_boot_code(const char*) {}
bool write_lilo_conf(const TargetDisk&, const char*) { return false; }
bool write_fstab(const TargetDisk&, const char*) { return false; }
void run_post_install(const TargetDisk&) {}
