/*
 * Runs an installation from CD: drivers are loaded, a disk is found, the CD is mounted, the user
 * chooses packages and confirms, and the packages are then streamed one by one into an installer
 * working on "/mnt". The order matters, since each step relies on what the one before made
 * available. A failed step returns false at once and leaves its mounts in place, so unmounting
 * falls to the caller.
 */
#include "startup/cdrom_install.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <cstdio>
#include <list>

#include "base/fd.h"
#include "base/medium_sys.h"
#include "base/sys.h"
#include "console/dialogue.h"
#include "console/terminal.h"
#include "disk/boot_setup.h"
#include "disk/child_stream.h"
#include "disk/install_sequence.h"
#include "packages/installer_process.h"
#include "packages/new_system_trust.h"
#include "packages/package_menu.h"
#include "startup/modules.h"

const char* const cdrom_devices[] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", nullptr};

namespace {

constexpr int disk_search_attempts = 20;
constexpr size_t copy_block = 4096;

// The result of streaming one package into its installer.
enum class StreamResult { done, read_failed, write_failed };

// Copies the package file into the installer's stream in blocks of
// copy_block bytes, one item per block.
StreamResult stream_package(const char* path, FILE* installer) {
    base::Fd file(base::open_retry(path, O_RDONLY));
    if (!file.valid()) return StreamResult::read_failed;
    static unsigned char block[copy_block];
    for (;;) {
        ssize_t n = base::read_retry(file.get(), block, sizeof block);
        if (n < 0) return StreamResult::read_failed;
        if (n == 0) return StreamResult::done;
        // The block is one item of n bytes, so a return of 1 means all of it was taken, also for a
        // short last block: a 5000-byte file goes out as 4096 and then 904 bytes.
        if (fwrite(block, static_cast<size_t>(n), 1, installer) != 1) {
            return StreamResult::write_failed;
        }
    }
}

// Mounts the first of cdrom_devices that holds an ISO 9660 file system on
// "/floppy", read-only.
bool mount_cdrom() {
    // A drive that is absent, empty or holds another file system just fails to mount, and the next
    // one is tried.
    for (const char* const* device = cdrom_devices; *device != nullptr; ++device) {
        if (base::mount_with_flags(*device, "/floppy", "iso9660", MS_MGC_VAL | MS_RDONLY)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool install_from_cdrom(TargetDisk& disk) {
    console_terminal->enter_raw_mode();
    puts("Loading drivers");
    // The disk search and the CD mount both need these drivers, so loading comes first.
    load_modules(storage_modules);
    load_modules(usb_modules);
    if (!find_target_disk(disk)) return false;
    return install_cdrom_packages(disk);
}

bool find_target_disk(TargetDisk& disk) {
    puts("");
    progress_begin("Looking for harddrives...");
    TargetDisk* table = nullptr;
    // Drives can appear some time after their driver loads, so the search repeats with a second's
    // pause, for about 20 seconds in all.
    for (int attempt = 0; attempt < disk_search_attempts; ++attempt) {
        table = discover_disks();
        if (table != nullptr) break;
        base::sleep_seconds(1);
    }
    progress_end();
    if (table == nullptr) {
        puts("\nFATAL ERROR: no harddrives found");
        return false;
    }
    disk = table[0];
    puts("");
    printf("Found harddrive as %s\n", describe_disk(disk.device_path()));
    install_boot_code(disk.device_path());
    return true;
}

bool install_cdrom_packages(TargetDisk& disk) {
    if (!mount_cdrom()) {
        puts("\nFATAL ERROR: no CD-ROM found");
        return false;
    }
    PackageMenu menu;
    if (!menu.load_directory("/floppy")) return false;
    if (!menu.run()) {
        puts("Installation canceled");
        return false;
    }
    bool keep = ask_keep_config();
    // The last point at which the user can back out: the install sequence starts right after it.
    if (!confirm_erase()) return false;
    if (!run_install_sequence(disk, keep)) return false;
    puts("");

    std::list<PackageFile*> selection;
    menu.export_selection(selection);
    for (PackageFile* package : selection) {
        // Each package gets an installer of its own, so one that fails ends the loop with the
        // earlier packages already installed.
        FILE* installer = start_package_installer("/mnt", false);
        if (installer == nullptr) {
            puts("\nFATAL ERROR: couldn't start install");
            return false;
        }
        StreamResult result = stream_package(package->path.c_str(), installer);
        // Called even after a failed copy, with false to say that the package was not sent whole.
        // The read error is tested first below, so a bad disc is not reported as a bad package.
        bool installed = finish_package_installer(installer, result == StreamResult::done);
        if (result == StreamResult::read_failed) {
            puts("\nFATAL ERROR: corrupted CD-ROM");
            return false;
        }
        if (!installed) {
            report_package_not_installed(package->getFullName());
            return false;
        }
    }

    // Closed at once: an open file would keep "/mnt" from being unmounted.
    base::Fd(base::open_retry("/mnt/CDINSTALL", O_WRONLY | O_CREAT | O_TRUNC, 0600)).reset();
    if (!pass_on_trusted_keys("/mnt")) {
        puts(kTrustNotWritten);
        return false;
    }
    run_post_install(disk);
    puts("");
    puts("Software installed.");
    return true;
}
