// Installing one package streamed from an input stream into a target root
// directory, as one transaction: every file is first written where no final
// path shows it (under a temporary name in its final directory, or inside a
// new directory that itself has a temporary name), and only when the whole
// stream was read and its digest matched are the files and new directories
// renamed into place.
#pragma once

#include <istream>
#include <string>

#include "libinstall/package_info.h"

namespace libinstall {

struct InstallOptions {
    // The target root directory ("/" for the current root).
    std::string root = "/";
    // Existing files (not directories) at a member's path may be replaced;
    // otherwise they refuse the package.
    bool replace = true;
    // A directory relative to the root ("orba/store", say) below which a
    // file already in the target stays as it is: the package's copy is not
    // installed over it, though its record still lists it. Empty: none.
    std::string keep_existing_below;
    // Record the package under var/pdb/<name>/ (its PKGINFO and "files",
    // the installed paths one per line, directories ending in '/').
    bool record = true;
    // Names the stream in messages when its metadata cannot be read (a
    // file name, for instance); empty for none.
    std::string source;
};

// Reads one package from in up to its end and installs it below
// options.root. True when installed. *installed (when not null) gets the
// package's metadata as soon as it was read, installed or not. On any failure (damaged or truncated stream, digest
// mismatch, malformed header, unsafe path, a full disk) the temporary files
// and the directories it created are removed, the times of the directories
// it touched are restored, nothing in the target is replaced, and one line
// on standard error names the package and the reason.
bool install_package(std::istream& in, InstallOptions const& options, PackageInfo* installed);

}  // namespace libinstall
