// Whole-file reads and durable writes for the store and the scripts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace routerconf {

// Reads the regular file at path (a symbolic link is refused) into out;
// false with why when it cannot, or when it holds more than limit bytes.
bool read_file(std::string const& path, std::size_t limit, std::string& out, std::string& why);

// Writes data to ".NAME.new" beside path, fsyncs it, renames it over path
// and fsyncs the directory: after a power cut path holds the old bytes or
// the new ones. False with why, leaving path as it was.
bool write_file_aside(std::string const& path, std::string_view data, mode_t mode, std::string& why);

// fsync(2) of a directory, so that the names made or removed in it last.
bool sync_directory(std::string const& path, std::string& why);

// The directory part of path ("." when it has none) and the last part.
std::string parent_of(std::string const& path);
std::string base_of(std::string const& path);

}  // namespace routerconf
