/*
 * Builds the bootable image from the running root: reads the boot pieces and trusted keys, writes
 * the small files under scratch, adds up the file sizes, creates an empty image of the resulting
 * length, and runs mkfs.fat, mcopy and syslinux on it in turn. The script arrives finished,
 * together with the public key that staging_initramfs places beside the package keys. The small
 * files must be written before the sizes are taken, since the initramfs grows by the appended
 * archive.
 */
#include "upgrade/staging.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"
#include "upgrade/captured_run.h"
#include "upgrade/cpio_archive.h"
#include "upgrade/room.h"

namespace upgrade {

namespace {

constexpr unsigned kGapSectors = 63;  // sector 0 and the disk's gap, kept out of the file system
constexpr std::uint64_t kBootLoaderFiles = 256 << 10;  // ldlinux.sys and ldlinux.c32

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

bool read_whole(std::string const& path, std::string& data, std::string& why) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail(why, path + ": " + std::strerror(errno));
    data.assign(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = base::read_full(fd.get(), data.data(), data.size());
    // A count below the size fstat gave means the file shrank in between; it is refused, not used
    // cut short.
    if (n != static_cast<ssize_t>(data.size())) return fail(why, path + ": " + (n < 0 ? std::strerror(errno) : "changed while read"));
    return true;
}

bool write_new(std::string const& path, std::string const& data, mode_t mode, std::string& why) {
    // O_EXCL refuses a file that already exists, so nothing left in scratch by an earlier run is
    // reused or overwritten.
    base::Fd fd(base::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid() || !base::write_all(fd.get(), data.data(), data.size())) return fail(why, path + ": " + std::strerror(errno));
    return true;
}

// A file that cannot be examined counts as 0 bytes; for the image's files the error shows when
// mcopy fails to copy it.
std::uint64_t size_of(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool run_tool(std::vector<std::string> const& args, std::string const& scratch, std::string& why) {
    std::string text;
    int status = run_captured(args, scratch, text);
    return status == 0 || fail(why, run_failure(args, status, text));
}

}  // namespace

void make_one_time_key(libinstall::SecretKey& key) {
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) std::abort();  // no randomness: nothing can be signed safely
    crypto_sign_keypair(key.public_key.key.data(), key.bytes.data());
    // The id is computed from the public key, so this has to follow the key generation.
    key.public_key.id = libinstall::key_id_of(key.public_key.key);
}

std::string staging_initramfs(std::string const& environment, libinstall::TrustedKeys const& keys,
                              libinstall::PublicKey const& script_key) {
    // Directories are added before the files in them, because the kernel does not create missing
    // parents while unpacking.
    CpioArchive extra;
    extra.directory("etc");
    extra.directory("etc/opk");
    extra.directory("etc/opk/keys");
    for (libinstall::PublicKey const& key : keys.keys) {
        extra.file("etc/opk/keys/" + key.id + ".pub", libinstall::public_key_text(key));
    }
    extra.directory(kScriptKeyDir);
    extra.file(std::string(kScriptKeyDir) + "/" + script_key.id + ".pub", libinstall::public_key_text(script_key));
    std::string initramfs = environment;
    // The outer modulo keeps an aligned archive unpadded: 10 bytes get 2 zeros, 12 get none.
    initramfs.append((4 - initramfs.size() % 4) % 4, '\0');
    return initramfs + extra.finished();
}

std::uint64_t staging_image_bytes(std::vector<std::uint64_t> const& file_sizes) {
    std::vector<std::uint64_t> sizes = file_sizes;
    // syslinux writes these files itself, so they are in no caller's list and would otherwise find
    // no room.
    sizes.push_back(kBootLoaderFiles);
    // The reserved sectors lie in front of what staging_bytes counts. A 2 MiB file system becomes
    // 2097152 + 32256 = 2129408 bytes.
    return staging_bytes(sizes) + kGapSectors * 512;
}

bool make_staging(StagingInput const& input, std::string const& out, std::string const& scratch, std::string& why) {
    std::string pieces = input.root + kStagingPieces, environment;
    if (!read_whole(pieces + "/installer.cpio.gz", environment, why)) return false;
    libinstall::TrustedKeys keys = libinstall::trusted_keys_in(input.root + "/etc/opk/keys");
    if (!keys.problem.empty()) return fail(why, "the router's trusted keys: " + keys.problem);

    std::string small = scratch + "/staging";
    if (::mkdir(small.c_str(), 0700) != 0) return fail(why, small + ": " + std::strerror(errno));
    std::string mbr, config;
    if (!read_whole(pieces + "/mbr", mbr, why) || !read_whole(pieces + "/syslinux.cfg", config, why)) return false;
    if (mbr.size() != 512) return fail(why, pieces + "/mbr: not a 512-byte boot sector");
    if (!write_new(small + "/initrd.img", staging_initramfs(environment, keys, input.script_key), 0600, why) ||
        !write_new(small + "/mbr", mbr, 0644, why) || !write_new(small + "/syslinux.cfg", config, 0644, why) ||
        !write_new(small + "/autorun.scr", input.script, 0600, why)) {
        return false;
    }
    // The initramfs is in its file now; this copy is given up before the image is made, as scratch
    // may itself be in memory.
    environment.clear();
    environment.shrink_to_fit();

    std::vector<std::string> files{input.root + "/boot/vmlinuz", small + "/initrd.img", small + "/mbr",
                                   small + "/syslinux.cfg", small + "/autorun.scr"};
    files.insert(files.end(), input.packages.begin(), input.packages.end());
    std::vector<std::uint64_t> sizes;
    for (std::string const& file : files) sizes.push_back(size_of(file));
    std::uint64_t bytes = staging_image_bytes(sizes);

    {
        // An out that already exists is refused and left alone; the removals further down concern
        // a file created here. The block closes the descriptor before the tools open the file by
        // name.
        base::Fd image(base::open_retry(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!image.valid()) return fail(why, out + ": " + std::strerror(errno));
        // Setting the length gives mkfs.fat its size without writing data, so a tmpfs takes up
        // pages only as the tools fill them.
        if (::ftruncate(image.get(), static_cast<off_t>(bytes)) != 0) {
            why = out + ": " + std::strerror(errno);
            ::unlink(out.c_str());
            return false;
        }
    }
    // A 512-byte sector holds 16 directory entries, hence the rounding. Ten files give 40 + 64 =
    // 104, rounded to 112, and the minimum of 512 applies; 120 files give 544.
    std::size_t entries = (4 * files.size() + 64 + 15) / 16 * 16;
    // Eight sectors of 512 bytes make the 4096-byte cluster that staging_bytes reckons with, so
    // the two have to change together.
    std::vector<std::string> mkfs{input.root + "/sbin/mkfs.fat", "-S", "512", "-s", "8", "-R", std::to_string(kGapSectors),
                                  "-r", std::to_string(std::max<std::size_t>(512, entries)), "-n", "QUORVALE", out};
    std::vector<std::string> copy{input.root + "/usr/bin/mcopy", "-o", "-i", out};
    copy.insert(copy.end(), files.begin(), files.end());
    copy.push_back("::/");
    std::vector<std::string> boot{input.root + "/usr/bin/syslinux", "--install", out};
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // The file system must exist before the other two tools can work in it, and the first failure
    // skips the rest.
    if (!run_tool(mkfs, scratch, why) || !run_tool(copy, scratch, why) || !run_tool(boot, scratch, why)) {
        ::unlink(out.c_str());
        return false;
    }
    return true;
}

}  // namespace upgrade
