/*
 * Replaces the running system's disk with the staging image and reboots. Everything that could
 * need the old disk is done first: memory is locked, the files are opened and the message is
 * printed. Then the root is frozen and the image is copied, its first sector last. A failed copy
 * thaws the root again, so the running system stays usable.
 */
#include "upgrade/last_step.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"

namespace upgrade {

namespace {

constexpr std::size_t kChunk = 1 << 20;

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

// Copies the bytes from start up to end to the same offsets. For a 3 MiB image starting at 512,
// full reads are 1048576, 1048576 and 1048064 bytes. An early end of the image is an error.
bool copy_range(int from, int to, off_t start, off_t end, std::vector<char>& buffer, std::string& why) {
    for (off_t at = start; at < end;) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(buffer.size())));
        ssize_t n = ::pread(from, buffer.data(), want, at);
        if (n <= 0) return fail(why, std::string("reading the image: ") + (n < 0 ? std::strerror(errno) : "it ended early"));
        // pwrite may take less than asked, so the rest is written again from where it stopped.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return fail(why, std::string("writing the disk: ") + std::strerror(errno));
            done += w;
        }
        at += n;
    }
    return true;
}

}  // namespace

bool write_image(int image_fd, int disk_fd, std::string& why) {
    struct stat st;
    if (::fstat(image_fd, &st) != 0 || st.st_size < 512) return fail(why, "the image is not a disk image");
    std::vector<char> buffer(kChunk);
    // The first 512 bytes wait until the rest has been flushed, so the new first sector does not
    // reach the disk ahead of what it leads to. Both the order and the flush between are needed.
    if (!copy_range(image_fd, disk_fd, 512, st.st_size, buffer, why)) return false;
    if (::fdatasync(disk_fd) != 0) return fail(why, std::string("flushing the disk: ") + std::strerror(errno));
    if (!copy_range(image_fd, disk_fd, 0, 512, buffer, why)) return false;
    if (::fdatasync(disk_fd) != 0) return fail(why, std::string("flushing the disk: ") + std::strerror(errno));
    return true;
}

bool write_and_reboot(std::string const& image, std::string const& disk, std::string& why) {
    // Program pages dropped from memory would have to be read back from the disk being
    // overwritten. MCL_FUTURE also covers the copy buffer, which is allocated later.
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return fail(why, std::string("cannot lock the program in memory: ") + std::strerror(errno));
    base::Fd image_fd(base::open_retry(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!image_fd.valid()) return fail(why, image + ": " + std::strerror(errno));
    base::Fd disk_fd(base::open_retry(disk.c_str(), O_WRONLY | O_CLOEXEC));
    if (!disk_fd.valid()) return fail(why, disk + ": " + std::strerror(errno));
    base::Fd root(base::open_retry("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return fail(why, std::string("/: ") + std::strerror(errno));
    // The messages go out before the freeze: the console of an ssh session
    // may be gone by the time the disk is written.
    std::printf("router-upgrade: writing the staging onto %s and rebooting; do not cut the power\n", disk.c_str());
    std::fflush(stdout);
    ::sync();
    // Holds back writes to the mounted root filesystem, which could otherwise land on top of the
    // new image. The sync before it pushes out what was pending.
    if (::ioctl(root.get(), FIFREEZE, 0) != 0) return fail(why, std::string("cannot freeze the root: ") + std::strerror(errno));
    if (!write_image(image_fd.get(), disk_fd.get(), why)) {
        // The running system, in memory, is the one left that can try
        // again: a reboot could find neither system on the disk.
        (void)::ioctl(root.get(), FITHAW, 0);
        return false;
    }
    ::reboot(RB_AUTOBOOT);
    // Reached only when the reboot call itself fails, with the image already written in full.
    return fail(why, std::string("reboot: ") + std::strerror(errno));
}

}  // namespace upgrade
