#include "disk/boot_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/mounts.h"
#include "console/dialogue.h"
#include "disk/child_stream.h"

namespace {

constexpr size_t SECTOR_SIZE = 512;
constexpr size_t PARTITION_TABLE_OFFSET = 446;

// The file-system type of the root: ext3 when it carries a journal.
const char* root_type(const TargetDisk& disk) { return disk.journal ? "ext3" : "ext2"; }

// Creates root/etc (mode 0755, usually there already) and opens
// root/etc/NAME for writing; null when the file cannot be created.
FILE* create_etc_file(const char* root, const char* name, char (&path)[80]) {
    char etc[80];
    std::snprintf(etc, sizeof etc, "%s/etc", root);
    (void)base::make_directory(etc, 0755);
    std::snprintf(path, sizeof path, "%s/etc/%s", root, name);
    return std::fopen(path, "w");
}

// Closes a configuration file and gives it mode 0644; false when a write
// or the flush on closing failed (the mode is not reported).
bool finish_etc_file(FILE* file, const char* path) {
    bool written = !std::ferror(file);
    written = std::fclose(file) == 0 && written;
    (void)::chmod(path, 0644);
    return written;
}

}  // namespace

bool read_mbr(const char* device, unsigned char buffer[512]) {
    FILE* disk = std::fopen(device, "rb");
    if (!disk) {
        std::perror("could not open MBR");
        return false;
    }
    errno = 0;
    bool read = std::fread(buffer, SECTOR_SIZE, 1, disk) == 1;
    if (!read) {
        // A device shorter than a sector sets no error of its own.
        if (errno == 0)
            errno = ENODATA;
        std::perror("could not read MBR");
    }
    (void)std::fclose(disk);
    return read;
}

bool write_mbr(const char* device, const unsigned char buffer[512]) {
    // Update mode: an image file must keep everything behind sector 0.
    FILE* disk = std::fopen(device, "r+b");
    if (!disk) {
        std::perror("could not open MBR");
        return false;
    }
    bool written = std::fwrite(buffer, SECTOR_SIZE, 1, disk) == 1;
    // The block reaches the device only when the stream is flushed.
    written = (std::fclose(disk) == 0) && written;
    if (!written)
        std::perror("could not write MBR");
    return written;
}

void install_boot_code(const char* device) {
    unsigned char sector[SECTOR_SIZE];
    if (!read_mbr(device, sector))
        return;
    std::memcpy(sector, boot_code_block, BOOT_CODE_SIZE);
    std::memset(sector + BOOT_CODE_SIZE, 0, PARTITION_TABLE_OFFSET - BOOT_CODE_SIZE);
    (void)write_mbr(device, sector);
}

bool write_lilo_conf(const TargetDisk& disk, const char* root) {
    char path[80];
    FILE* conf = create_etc_file(root, "lilo.conf", path);
    if (!conf)
        return false;
    std::fprintf(conf, "boot=%s1\n", disk.device);
    std::fputs("map=/boot/map\n", conf);
    std::fputs("install=/boot/boot.b\n", conf);
    std::fputs("lba32\n", conf);
    std::fputs("image=/boot/vmlinuz\n", conf);
    std::fputs("  label=System\n", conf);
    std::fprintf(conf, "  root=%s%d\n", disk.device, disk.boot_partition ? 2 : 1);
    std::fputs("  read-only\n", conf);
    return finish_etc_file(conf, path);
}

bool write_fstab(const TargetDisk& disk, const char* root) {
    char path[80];
    FILE* fstab = create_etc_file(root, "fstab", path);
    if (!fstab)
        return false;
    if (disk.boot_partition) {
        std::fprintf(fstab, "%s2  /     %s defaults 1 1\n", disk.device, root_type(disk));
        std::fprintf(fstab, "%s1  /boot ext2 defaults 1 2\n", disk.device);
    } else {
        std::fprintf(fstab, "%s1  /     %s defaults 1 1\n", disk.device, root_type(disk));
    }
    std::fputs("none /proc proc defaults 0 0\n", fstab);
    std::fputs("none /dev/pts devpts gid=5,mode=620 0 0\n", fstab);
    if (!finish_etc_file(fstab, path))
        return false;

    if (disk.journal) {
        char marker[80];
        std::snprintf(marker, sizeof marker, "%s/.nofsck", root);
        if (FILE* file = std::fopen(marker, "w"))
            (void)std::fclose(file);
    }
    return true;
}

void run_post_install(const TargetDisk& disk) {
    (void)ChildStream::run_and_wait("/mnt", "/bin/bash", "-c", "/etc/rc.d/rc.postinstall", nullptr);
    ::sync();
    (void)base::unmount("/mnt/boot");  // nothing there in the one-partition layout
    if (!disk.boot_partition && base::remount_read_only("/mnt")) {
        progress_begin("Checking disk integrity...");
        (void)ChildStream::run_and_wait("/mnt", "/sbin/fsck", "-d", "-v", nullptr);
        progress_end();
    }
    (void)base::unmount("/mnt");
}
