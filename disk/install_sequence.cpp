#include "disk/install_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/mounts.h"
#include "base/sys.h"
#include "console/dialogue.h"
#include "disk/boot_setup.h"
#include "disk/config_snapshot.h"
#include "disk/gap_copy.h"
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

// The record stream of a saved configuration for the gap copy; empty, after
// its line, when the stream is larger than the copy can hold (the store is
// then kept in memory only, as before).
std::string protectable_stream(ConfigSnapshot snapshot) {
    size_t size = snapshot_stream_size(snapshot);
    if (size > GAP_COPY_CAPACITY) {
        std::printf("ERROR: old configuration too large to protect against a power failure"
                    " (%zu bytes, at most %zu)\n", size, GAP_COPY_CAPACITY);
        return {};
    }
    std::string stream(size, '\0');
    copy_snapshot_stream(snapshot, reinterpret_cast<unsigned char*>(stream.data()));
    return stream;
}

// Writes the script that an interrupted installation left in its gap copy
// as the new system's start-up script.
void write_carried_script(const std::string& script) {
    FILE* file = std::fopen("/mnt/autorun.scr", "w");
    bool written = file && (script.empty() || std::fwrite(script.data(), script.size(), 1, file) == 1);
    if (file && std::fclose(file) != 0) written = false;
    if (!written) std::puts("ERROR: couldn't write the start-up script of the interrupted installation");
}

// What settle_new_system has to do: flush what the sequence carried into
// the new system, and clear the gap copy on the sequence's disk.
bool carried_into_new_system = false;
bool gap_copy_held = false;
TargetDisk sequence_disk;

// Runs one long step between progress_begin and progress_end.
template <typename Step>
bool run_step(const char* text, Step step) {
    progress_begin(text);
    bool done = step();
    progress_end();
    return done;
}

}  // namespace

bool run_install_sequence(const TargetDisk& disk, bool keep_config, const std::string* staged_script) {
    configuration_written_back = false;
    carried_into_new_system = false;
    gap_copy_held = false;
    sequence_disk = disk;
    // What this installation protects across the erasure: a copy left by
    // an interrupted installation is taken whole, since its store (if
    // any) never reached the disk; otherwise the store read from the disk.
    GapCopy copy;
    SavedConfiguration saved;
    bool carried_script = false;
    // Partition 1 starts at the first track's end.
    const bool gap = gap_copy_fits_before(disk.track_sectors);
    if (keep_config && gap && read_gap_copy(disk.device_path(), copy)) {
        if (!copy.configuration.empty()) {
            std::puts("Old configuration taken from the copy of an interrupted installation");
            saved.reset(snapshot_from_stream(reinterpret_cast<const unsigned char*>(copy.configuration.data()),
                                             copy.configuration.size()));
            if (!saved) {
                std::puts("ERROR: couldn't keep config - probably not enough memory");
                copy.configuration.clear();
            }
        }
        if (copy.has_script) {
            std::puts("Start-up script taken from the copy of an interrupted installation");
            carried_script = true;
        }
    }
    if (keep_config && copy.configuration.empty()) {
        saved.reset(save_old_configuration(disk));
        if (saved) copy.configuration = protectable_stream(saved.get());
    }
    if (staged_script) {
        copy.has_script = true;
        copy.script = *staged_script;
    }
    if (copy.size() > GAP_COPY_CAPACITY) {
        std::printf("ERROR: start-up script too large to protect against a power failure"
                    " (%zu bytes, at most %zu)\n", copy.script.size(), GAP_COPY_CAPACITY - copy.configuration.size());
        copy.has_script = false;
        copy.script.clear();
    }
    // Before the first write of the erasure; an empty copy clears the gap,
    // so that a copy left there never comes back after this installation.
    gap_copy_held = gap && write_gap_copy(disk.device_path(), copy) && !copy.empty();
    carried_into_new_system = !copy.empty() || saved;
    if (!copy.empty() && !gap_copy_held)
        std::printf("ERROR: couldn't protect the %s against a power failure\n",
                    copy.configuration.empty() ? "start-up script" : "old configuration");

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
    if (carried_script) write_carried_script(copy.script);
    // A staged script is written by its flow after the packages; the copy
    // stays until then.
    if (!staged_script) (void)settle_new_system();
    return true;
}

bool run_install_sequence(const TargetDisk& disk, bool keep_config) {
    return run_install_sequence(disk, keep_config, nullptr);
}

bool settle_new_system() {
    if (!carried_into_new_system) return true;
    base::Fd root(base::open_retry("/mnt", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid() || !base::sync_file_system(root.get())) {
        std::puts("ERROR: couldn't flush the new system to the disk");
        return false;
    }
    carried_into_new_system = false;
    if (gap_copy_held && !clear_gap_copy(sequence_disk.device_path())) {
        std::puts("ERROR: couldn't clear the copy of the old configuration");
        return false;
    }
    gap_copy_held = false;
    return true;
}
