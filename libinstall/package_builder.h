// Making a package file from a directory tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace libinstall {

struct BuildOptions {
    // Owner and group of every member instead of the files' own.
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    // Modification time of every member instead of the files' own.
    std::optional<std::int64_t> mtime;
};

// Writes the package made of source_dir to out_path: PKGINFO from
// source_dir/PKGINFO (validated), then the rest of the tree in byte order of
// the paths (files linked more than once become hard links to their first
// path), then PKGSUM and the end marker. The file appears at out_path only
// when complete. False with why.
bool build_package(std::string const& source_dir, std::string const& out_path, BuildOptions const& options,
                   std::string& why);

}  // namespace libinstall
