// Where an upgrade's packages come from: a directory of package files, or a
// staging image (a disk image whose vfat file system starts at sector 0).
#pragma once

#include <string>
#include <vector>

namespace upgrade {

// The tool that copies files out of a vfat image ("/usr/bin/mcopy"; tests
// may name another).
struct VfatTools {
    std::string mcopy = "/usr/bin/mcopy";
};

// True when the first sector of path (a file or a device) is the boot
// sector of a FAT file system: the 0x55 0xAA signature and a FAT type
// name where FAT12/16 or FAT32 keep it. False with why otherwise.
bool is_vfat_image(std::string const& path, std::string& why);

// The package files an upgrade takes from source, sorted by name. A
// directory gives its files whose names end ".opk". A staging image (a vfat
// image holding "mbr" and "autorun.scr") gives its ".opk" files, copied into
// scratch (an empty directory, in memory on the router): of a staging image
// only the packages are taken. Anything else, or a source without a
// package, is false with why.
bool source_packages(std::string const& source, std::string const& scratch, VfatTools const& tools,
                     std::vector<std::string>& files, std::string& why);

}  // namespace upgrade
