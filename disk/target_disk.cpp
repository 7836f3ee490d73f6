// Placeholder until this piece is implemented; replaced by its owner.
#include "disk/target_disk.h"
void TargetDisk::set_geometry(uint32_t c, uint32_t b) { cylinders = c; cylinder_bytes = b; }
TargetDisk* discover_disks() { return nullptr; }
const char* describe_disk(const char* path) { return path; }
