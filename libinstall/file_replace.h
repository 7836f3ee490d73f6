// Replacing a file with a new version of it, safely: the new version is
// written beside the old one and renamed into place.
#pragma once

#include <functional>
#include <string>

namespace libinstall {

// Writes a new version of the file at path through write (handed the new
// file's descriptor; false with why when it cannot) and renames it into
// place, so that path holds the old or the new file, never a part:
// - a symbolic link is followed: the file it names is replaced, the link
//   stays (target, when not null, receives that file's path);
// - the new file has the old one's owner, group and mode, and is on the
//   disk (fsync, then the directory's) when this returns true;
// - the temporary file is removed on every failure, and also when SIGTERM,
//   SIGINT or SIGHUP ends the process meanwhile.
// False with why, the old file untouched.
bool replace_file(std::string const& path, std::function<bool(int fd, std::string& why)> const& write,
                  std::string& why, std::string* target = nullptr);

}  // namespace libinstall
