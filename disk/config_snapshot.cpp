// Placeholder until this piece is implemented; replaced by its owner.
#include "disk/config_snapshot.h"
ConfigSnapshot snapshot_tree(const char*) { return nullptr; }
bool restore_snapshot(ConfigSnapshot) { return false; }
void free_snapshot(ConfigSnapshot) {}
