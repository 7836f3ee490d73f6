// The last step of an upgrade, run from memory: the staging image written
// over the router's own disk, then a reboot into it.
#pragma once

#include <string>

namespace upgrade {

// Writes the image (all of it in memory: a tmpfs file) onto disk: every
// sector but the first, flushed, then sector 0, flushed, so that until the
// very end the disk keeps the old boot sector (see bench/README.md for the
// window this leaves). False with why; the disk may then be half written.
bool write_image(int image_fd, int disk_fd, std::string& why);

// Everything after the checks, on the running router: the program's
// pages locked in memory, the disk and the image opened, the file systems
// flushed and the root frozen (FIFREEZE: no journal commit or superblock
// write reaches the disk any more), the image written, and reboot(2)
// directly, without the shutdown scripts. Returns only on a failure (with
// why), the root thawed again when it was frozen, so that the router
// running from memory can try again (its disk may be half written then).
bool write_and_reboot(std::string const& image, std::string const& disk, std::string& why);

}  // namespace upgrade
