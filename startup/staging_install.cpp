#include "startup/staging_install.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "base/fd.h"
#include "base/medium_sys.h"
#include "base/mounts.h"
#include "base/sys.h"
#include "console/dialogue.h"
#include "console/text_layout.h"
#include "disk/boot_setup.h"
#include "disk/child_stream.h"
#include "disk/gap_copy.h"
#include "disk/install_sequence.h"
#include "packages/installer_process.h"
#include "packages/new_system_trust.h"
#include "packages/package_menu.h"
#include "startup/memory_file.h"
#include "startup/modules.h"

const char* const staging_devices[] = {
    "/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", "/dev/sda", "/dev/sdb",
    "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh", nullptr};

namespace {

constexpr int search_passes = 20;
constexpr size_t max_packages = 50;
constexpr size_t copy_block = 4096;
constexpr size_t boot_sector_size = 512;

// Mounts each candidate on "/floppy" until one holds both "mbr" and
// "autorun.scr"; that device stays mounted. Null after the last pass.
const char* find_staging_device() {
    for (int pass = 0; pass < search_passes; ++pass) {
        for (const char* const* device = staging_devices; *device != nullptr; ++device) {
            if (!base::mount_fs(*device, "/floppy", "vfat")) continue;
            if (base::path_exists("/floppy/mbr") && base::path_exists("/floppy/autorun.scr")) {
                return *device;
            }
            (void)base::unmount("/floppy");
        }
        base::sleep_seconds(1);
    }
    return nullptr;
}

// Reads the 512 bytes of "/floppy/mbr"; false after its fatal line.
bool read_boot_sector(unsigned char (&sector)[boot_sector_size]) {
    base::Fd file(base::open_retry("/floppy/mbr", O_RDONLY));
    if (!file.valid()) {
        puts("\nFATAL ERROR: Couldn't open mbr file");
        return false;
    }
    if (base::read_full(file.get(), sector, sizeof sector) != ssize_t(sizeof sector)) {
        puts("\nFATAL ERROR: Couldn't read mbr file");
        return false;
    }
    return true;
}

// Writes the boot sector image over sector 0 of device; false after its
// fatal line.
bool write_boot_sector(const char* device, const unsigned char (&sector)[boot_sector_size]) {
    base::Fd disk(base::open_retry(device, O_WRONLY));
    if (!disk.valid()) {
        puts("\nFATAL ERROR: Couldn't open disk");
        return false;
    }
    if (!base::write_all(disk.get(), sector, sizeof sector)) {
        puts("\nFATAL ERROR: Couldn't write to disk");
        return false;
    }
    return true;
}

// Copies the geometry record of device from the disk table into disk.
bool find_disk_record(const char* device, TargetDisk& disk) {
    TargetDisk* table = discover_disks();
    if (table == nullptr) return false;
    for (int i = 0; i < 4; ++i) {
        if (strcmp(table[i].device_path(), device) == 0) {
            disk = table[i];
            return true;
        }
    }
    return false;
}

// Pours one package from memory into a new installer child; false after
// its fatal line.
bool install_from_memory(MemoryFile& package, const std::string& name) {
    FILE* installer = start_package_installer("/mnt", false);
    if (installer == nullptr) {
        puts("\nFATAL ERROR: Couldn't start install");
        return false;
    }
    static unsigned char block[copy_block];
    bool written = true;
    for (uint32_t n; written && (n = package.read(block, sizeof block)) != 0;) {
        written = fwrite(block, n, 1, installer) == 1;
    }
    if (!finish_package_installer(installer, written)) {
        report_package_not_installed(name);
        return false;
    }
    package.release();
    return true;
}

// Writes the start-up script to "/mnt/autorun.scr"; false after its fatal
// line.
bool write_script(const MemoryFile& script) {
    FILE* file = fopen("/mnt/autorun.scr", "w");
    if (file == nullptr) {
        puts("\nFATAL ERROR: couldn't make script");
        return false;
    }
    bool written = script.size == 0 || fwrite(script.data, script.size, 1, file) == 1;
    // A failed flush on close loses the script just as a failed write does.
    if (fclose(file) != 0) written = false;
    if (!written) {
        puts("\nFATAL ERROR: Writing configuration failed");
        return false;
    }
    // The script is on the disk now: its copy in the gap can go.
    (void)settle_new_system();
    return true;
}

}  // namespace

bool install_from_staging(TargetDisk& disk) {
    show_banner("hard disk installation");
    puts("");
    puts("Loading drivers");
    load_modules(storage_modules);
    load_modules(usb_modules);

    progress_begin("Looking for harddrives...");
    const char* device = find_staging_device();
    progress_end();
    if (device == nullptr) {
        puts("\nFATAL ERROR: No hard disk found");
        return false;
    }
    bool choose = base::Fd(base::open_retry("/floppy/CHOOSE", O_RDONLY)).valid();

    PackageMenu menu;
    if (!menu.load_directory("/floppy")) return false;
    if (choose) {
        if (!menu.run()) {
            puts("Installation canceled");
            return false;
        }
    } else {
        menu.select_all();
    }
    std::list<PackageFile*> selection;
    menu.export_selection(selection);
    // Every package is held in memory at once, in a fixed set of records.
    if (selection.size() > max_packages) {
        puts("\nFATAL ERROR: too many packages");
        return false;
    }

    // The records free their data on every way out of the flow.
    MemoryFile packages[max_packages];
    std::string names[max_packages];
    MemoryFile script;
    size_t k = 0;
    for (PackageFile* package : selection) {
        printf("Reading: %s...", console_text(package->getFullName()).c_str());
        progress_begin("");
        bool loaded = packages[k].load(package->path.c_str());
        progress_end();
        if (!loaded) {
            printf("\nFATAL ERROR: could not read file %s\n", console_text(package->path).c_str());
            return false;
        }
        names[k] = package->getFullName();
        ++k;
    }
    if (!script.load("/floppy/autorun.scr")) {
        puts("\nFATAL ERROR: could not read configuration");
        return false;
    }
    unsigned char boot_sector[boot_sector_size];
    if (!choose && !read_boot_sector(boot_sector)) return false;
    (void)base::unmount("/floppy");

    // Sector 0 ends the staging file system: from here on the script lives
    // in memory only, so its copy goes into the disk's gap first (which the
    // staging medium leaves as reserved sectors). With CHOOSE the
    // installation sequence writes it before partitioning.
    const std::string staged_script =
        script.size ? std::string(reinterpret_cast<const char*>(script.data), script.size) : std::string();
    // (A script too large for the gap: the sequence says so; a disk whose
    // first partition would start inside the gap gets no copy.)
    TargetDisk geometry;
    if (!choose && staged_script.size() <= GAP_COPY_CAPACITY && find_disk_record(device, geometry) &&
        gap_copy_fits_before(geometry.track_sectors)) {
        GapCopy copy;
        copy.has_script = true;
        copy.script = staged_script;
        // A copy that cannot be written here is tried again before partitioning.
        (void)write_gap_copy(device, copy);
    }
    if (!choose && !write_boot_sector(device, boot_sector)) return false;
    if (!find_disk_record(device, disk)) {
        puts("\nFATAL ERROR: Couldn't find the disk!");
        return false;
    }

    puts("");
    if (!run_install_sequence(disk, false, &staged_script)) return false;
    puts("");
    for (size_t i = 0; i < k; ++i) {
        if (!install_from_memory(packages[i], names[i])) return false;
    }
    if (!write_script(script)) return false;
    if (!pass_on_trusted_keys("/mnt") || !pass_on_script_keys(kScriptKeyDir, "/mnt")) {
        puts(kTrustNotWritten);
        return false;
    }
    run_post_install(disk);
    puts("");
    puts("Software installed.");
    fflush(stdout);
    base::sleep_seconds(2);
    return true;
}
