// Placeholder until this piece is implemented; replaced by its owner.
#include "startup/network_install.h"
bool install_from_network(TargetDisk&) { return false; }
void read_disk_label(char* buffer, size_t) { buffer[0] = 0; }
