// Placeholder until this piece is implemented; replaced by its owner.
#include "disk/partitioning.h"
bool create_partitions(const TargetDisk&) { return false; }
bool format_partitions(const TargetDisk&) { return false; }
bool mount_target(const TargetDisk&, const char*, bool) { return false; }
