// The network installation mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk/target_disk.h"

// The whole network mode; true when the software was installed and the
// final wait is over.
bool install_from_network(TargetDisk& disk);
// The disk label from "/floppy/label.txt" on "/dev/fd0", filtered to
// letters, digits and punctuation; "quorvale" when there is none.
void read_disk_label(char* buffer, size_t capacity);
// The first line of the label file at path, filtered the same way (empty
// when there is none), cut to capacity.
void read_label_file(const char* path, char* buffer, size_t capacity);

// What a file received from the server becomes.
enum class ReceivedFile {
    package,        // poured into the package installer of the new root
    configuration,  // written to path
    bad_name,       // a configuration file whose name would leave "/mnt"
    name_too_long,  // the name did not fit the name buffer (cut is set)
};
// Decides by the name as received (cut: longer than the buffer that holds
// it, so its ending is unknown) and the announced size. A name longer than
// ".scr" that ends in it is a configuration file: path "/mnt/NAME", or
// "/empty" when the announced size is 0.
ReceivedFile classify_received_file(const char* name, bool cut, int32_t size, char* path, size_t capacity);
