/*
 * Works out how large a staging image must be, finds the disk under a file system, and reads disk
 * size and available memory from the kernel; room_problem then compares such figures. Sizes pass
 * between the functions as plain byte counts and no state is kept. The functions that query the
 * system return false with the reason in why.
 */
#include "upgrade/room.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fd.h"
#include "base/sys.h"

namespace upgrade {

namespace {

constexpr std::uint64_t kCluster = 4096, kSector = 512, kMiB = 1 << 20;
// What the running system itself keeps while the image is written.
constexpr std::uint64_t kMemoryReserve = 24 * kMiB;

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

// Sizes in MiB: what is needed rounded up, what is there rounded down, so
// that a shortage never reads as two equal figures.
std::string mib_up(std::uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB"; }
std::string mib_down(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

}  // namespace

std::uint64_t staging_bytes(std::vector<std::uint64_t> const& sizes) {
    // One cluster per file and 64 more are added to what the contents fill. A single file of 5000
    // bytes gives 64 + 1 + 2 = 67 clusters; with the tables, entries and margin that is 1326744
    // bytes, returned as 2 MiB.
    std::uint64_t clusters = 64 + sizes.size();
    for (std::uint64_t size : sizes) clusters += (size + kCluster - 1) / kCluster;
    // Each FAT is reckoned at 4 bytes per cluster, the FAT32 width, which also covers the narrower
    // FAT12 and FAT16 entries. A directory entry takes 32 bytes, and four are allowed per file
    // because a long name occupies several.
    std::uint64_t total = clusters * kCluster + 2 * (clusters * 4 + kSector) + 32 * (4 * sizes.size() + 64) + kMiB;
    return (total + kMiB - 1) / kMiB * kMiB;
}

bool disk_of(std::string const& root, std::string const& sys_dir, std::string& disk, std::string& why) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return fail(why, root + ": " + std::strerror(errno));
    std::string link = sys_dir + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    char resolved[PATH_MAX];
    // A file system without a block device, such as a tmpfs, has no entry under dev/block and ends
    // here.
    if (!::realpath(link.c_str(), resolved)) return fail(why, root + " is on no disk (" + link + ": " + std::strerror(errno) + ")");
    std::string path = resolved;
    // A partition's directory lies within its disk's and holds "partition".
    if (::access((path + "/partition").c_str(), F_OK) == 0) path = path.substr(0, path.rfind('/'));
    // A path ending in "sda/sda1" has lost its last part by now and gives "/dev/sda"; a file
    // system on the whole disk gives the same without the cut.
    disk = "/dev/" + path.substr(path.rfind('/') + 1);
    return true;
}

bool disk_size(std::string const& path, std::uint64_t& bytes, std::string& why) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(why, path + ": " + std::strerror(errno));
    if (S_ISREG(st.st_mode)) {
        bytes = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode)) return fail(why, path + " is neither a disk nor an image file");
    // The st_size of a block device does not tell its capacity, so the driver is asked.
    if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) return fail(why, path + ": " + std::strerror(errno));
    return true;
}

bool available_memory(std::string const& meminfo, std::uint64_t& bytes, std::string& why) {
    std::ifstream in(meminfo);
    if (!in) return fail(why, meminfo + ": " + std::strerror(errno));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, unit;
        std::uint64_t value = 0;
        // Lines without a unit fail the extraction and are passed over. The "kB" of meminfo means
        // 1024 bytes.
        if (fields >> key >> value >> unit && key == "MemAvailable:" && unit == "kB") {
            bytes = value * 1024;
            return true;
        }
    }
    return fail(why, meminfo + " has no MemAvailable line");
}

std::string room_problem(std::uint64_t image, std::uint64_t in_memory, std::uint64_t disk, std::uint64_t memory) {
    if (image > disk) {
        return "the disk (" + mib_down(disk) + ") is too small for the staging image (" + mib_up(image) + ")";
    }
    // The image counts in full because it stays in memory while it is written. An image of 100 MiB
    // with 40 MiB of packages needs 164 MiB.
    std::uint64_t needed = image + in_memory + kMemoryReserve;
    if (needed > memory) {
        return "too little memory: the upgrade holds " + mib_up(needed) + " in memory, " + mib_down(memory) + " are available";
    }
    return {};
}

}  // namespace upgrade
