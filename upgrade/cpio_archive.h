// A small cpio archive ("newc" format, as the kernel unpacks an initramfs)
// built in memory: directories and regular files owned by root.
#pragma once

#include <string>

namespace upgrade {

class CpioArchive {
public:
    // Adds a directory (path relative, without a leading '/').
    void directory(std::string const& path, unsigned mode = 0755);
    // Adds a regular file with data.
    void file(std::string const& path, std::string const& data, unsigned mode = 0644);
    // The archive with its trailer; the archive itself stays as it was.
    std::string finished() const;

private:
    void member(std::string const& path, unsigned mode, std::string const& data);
    std::string bytes_;
    unsigned next_inode_ = 1;
};

}  // namespace upgrade
