#include "disk/install_sequence.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "base/mounts.h"
#include "console/dialogue.h"
#include "disk/boot_setup.h"
#include "disk/config_snapshot.h"
#include "disk/partitioning.h"

bool configuration_written_back = false;

namespace {

constexpr const char* STORE_PATH = "/mnt/orba/store";

// A base directory of the new system and its name inside that system.
struct BaseDirectory {
    const char* path;
    const char* name;
};

// Parents before their children.
constexpr BaseDirectory base_directories[] = {
    {"/mnt/proc", "/proc"}, {"/mnt/orba", "/orba"}, {"/mnt/orba/etc", "/orba/etc"},
    {"/mnt/var", "/var"},   {"/mnt/var/pdb", "/var/pdb"},
};

// Reads the configuration store of the system on the disk, when there is
// one; null without a system, without a store, or when reading failed
// (then after its message).
ConfigSnapshot save_old_configuration(const TargetDisk& disk) {
    if (!mount_target(disk, "/mnt", false))
        return nullptr;
    ConfigSnapshot snapshot = nullptr;
    struct stat status;
    if (::lstat(STORE_PATH, &status) == 0) {
        progress_begin("Reading old configuration...");
        snapshot = snapshot_tree(STORE_PATH);
        progress_end();
        if (!snapshot)
            std::puts("ERROR: couldn't keep config - probably not enough memory");
    }
    (void)base::unmount("/mnt/boot");
    (void)base::unmount("/mnt");
    return snapshot;
}

// Frees a saved configuration on every path that does not write it back.
struct SnapshotFreer {
    void operator()(SnapshotBlock* snapshot) const { free_snapshot(snapshot); }
};
using SavedConfiguration = std::unique_ptr<SnapshotBlock, SnapshotFreer>;

// Runs one long step between progress_begin and progress_end.
template <typename Step>
bool run_step(const char* text, Step step) {
    progress_begin(text);
    bool done = step();
    progress_end();
    return done;
}

}  // namespace

bool run_install_sequence(const TargetDisk& disk, bool keep_config) {
    configuration_written_back = false;
    SavedConfiguration saved(keep_config ? save_old_configuration(disk) : nullptr);

    if (!run_step("Creating partition...", [&] { return create_partitions(disk); })) {
        std::puts("ERROR: could not create partitions");
        return false;
    }
    if (!run_step("Formatting disk...", [&] { return format_partitions(disk); })) {
        std::puts("ERROR: could not format partitions");
        return false;
    }
    const char* failure = nullptr;
    if (!mount_target(disk, "/mnt", true))
        failure = "ERROR: could not mount filesystem";
    else if (!write_lilo_conf(disk, "/mnt"))
        failure = "ERROR: could not create lilo.conf";
    else if (!write_fstab(disk, "/mnt"))
        failure = "ERROR: could not create fstab";
    if (failure) {
        std::puts(failure);
        return false;
    }

    for (const BaseDirectory& directory : base_directories)
        if (!base::make_directory(directory.path, 0755))
            std::perror(directory.name);

    configuration_written_back = saved != nullptr;
    if (saved && !run_step("Writing back old configuration...", [&] { return restore_snapshot(saved.release()); }))
        std::puts("ERROR: couldn't write old configuration - proboably not enough space on the disk");
    return true;
}
