/*
 * Turns four file-system calls into bools; on false, errno still tells the caller why.
 */
#include "base/mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>

namespace base {

bool mount_fs(const char* source, const char* target, const char* type) {
    return ::mount(source, target, type, 0, nullptr) == 0;
}

bool remount_read_only(const char* target) {
    // MS_REMOUNT changes the existing mount at target, so source and type are ignored and may be
    // null.
    return ::mount(nullptr, target, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool unmount(const char* target) { return ::umount(target) == 0; }

bool make_directory(const char* path, mode_t mode) { return ::mkdir(path, mode) == 0; }

}  // namespace base
