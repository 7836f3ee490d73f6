// The network installation mode.
#pragma once

#include <cstddef>

#include "disk/target_disk.h"

// The whole network mode; true when the software was installed and the
// final wait is over.
bool install_from_network(TargetDisk& disk);
// The disk label from "/floppy/label.txt" on "/dev/fd0", filtered to
// letters, digits and punctuation; "quorvale" when there is none.
void read_disk_label(char* buffer, size_t capacity);
