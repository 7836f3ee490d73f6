// Boot setup: the installer's boot code in sector 0, lilo.conf and fstab,
// and the post-install step.
#pragma once

#include <cstddef>

#include "disk/target_disk.h"

// Size of the boot code block at the start of sector 0.
constexpr size_t BOOT_CODE_SIZE = 184;
// The assembled boot code block (messages included, zero-padded).
extern const unsigned char boot_code_block[BOOT_CODE_SIZE];

// Reads the first 512 bytes of device; perror line and false on failure.
bool read_mbr(const char* device, unsigned char buffer[512]);
// Writes buffer as the first 512 bytes of device; perror line and false on
// failure.
bool write_mbr(const char* device, const unsigned char buffer[512]);
// Puts the boot code into bytes 0..183 of sector 0, zeroes 184..445 and
// keeps the partition table and the signature.
void install_boot_code(const char* device);
// Writes root/etc/lilo.conf; true when the file was created and all of it
// written.
bool write_lilo_conf(const TargetDisk& disk, const char* root);
// Writes root/etc/fstab (and root/.nofsck with a journal); true when the
// file was created and all of it written.
bool write_fstab(const TargetDisk& disk, const char* root);
// Runs the new system's rc.postinstall in "/mnt", checks the root where the
// layout allows, and unmounts "/mnt/boot" and "/mnt".
void run_post_install(const TargetDisk& disk);
