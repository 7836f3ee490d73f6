// Thin layer over the file-system calls of disk preparation: mounting,
// unmounting and directory creation. Each reports success; messages are
// left to the caller.
#pragma once

#include <sys/types.h>

namespace base {

// mount(2) of source on target as type, without flags or options.
[[nodiscard]] bool mount_fs(const char* source, const char* target, const char* type);
// Remounts the file system on target read-only.
[[nodiscard]] bool remount_read_only(const char* target);
// umount(2) of target.
[[nodiscard]] bool unmount(const char* target);
// mkdir(2) with mode; false also when the directory exists (errno EEXIST).
[[nodiscard]] bool make_directory(const char* path, mode_t mode);

}  // namespace base
