// Whether the disk and the memory of the router hold what an upgrade
// needs: the staging image on the disk, and the image with the packages in
// memory while it is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upgrade {

// Bytes of a staging file system (4096-byte clusters) holding files of
// these sizes: their clusters, the two FATs, the directory entries and a
// margin of one MiB, in whole MiB.
std::uint64_t staging_bytes(std::vector<std::uint64_t> const& sizes);

// The whole disk that holds the file system of root (its partition's
// parent, found through sys_dir, normally "/sys"), as "/dev/NAME". False
// with why.
bool disk_of(std::string const& root, std::string const& sys_dir, std::string& disk, std::string& why);

// The size in bytes of a disk: a block device's, or an image file's.
bool disk_size(std::string const& path, std::uint64_t& bytes, std::string& why);

// The memory the kernel can give without swapping, MemAvailable of
// meminfo (normally "/proc/meminfo"), in bytes.
bool available_memory(std::string const& meminfo, std::uint64_t& bytes, std::string& why);

// Empty when a staging of image bytes fits a disk of disk bytes and, with
// in_memory bytes held beside it, memory of memory bytes with a reserve
// for the system itself; otherwise the refusal, naming which is short and
// by how much.
std::string room_problem(std::uint64_t image, std::uint64_t in_memory, std::uint64_t disk, std::uint64_t memory);

}  // namespace upgrade
