// Test driver for the disk preparation steps: runs one step against a
// disk (a loop device made by the test) and prints its result and what it
// left mounted. Run only inside a private mount namespace.
//
//   disk_driver STEP DEVICE CYLINDERS CYLINDER_BYTES [ARGUMENT...]
//     create | format | bootcode
//     postinstall (mounts the disk on /mnt first)
//     mount MOUNT_POINT WITH_BOOT(0|1)
//     sequence KEEP_CONFIG(0|1) (also prints "written back 0|1")
//
// The sectors per track come from the partitioning tool's geometry report
// of DEVICE, as the installer reads them. Tool output goes to
// $DISK_DRIVER_LOG (default /dev/null). After the step
// every mount the step left behind is listed, in mount order, as
// "mounted SOURCE TARGET TYPE OPTIONS" and then unmounted.
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/boot_setup.h"
#include "disk/child_stream.h"
#include "disk/install_sequence.h"
#include "disk/partitioning.h"
#include "disk/target_disk.h"

namespace {

struct Mount {
    std::string id, source, target, type, options;
};

// The mounts of this process's namespace, in mount order.
std::vector<Mount> current_mounts() {
    std::vector<Mount> result;
    FILE* info = std::fopen("/proc/self/mountinfo", "r");
    if (!info)
        return result;
    // "ID PARENT MAJ:MIN ROOT TARGET OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"
    char line[4096];
    while (std::fgets(line, sizeof line, info)) {
        char id[32], target[1024], options[512], type[64], source[1024];
        const char* tail = std::strstr(line, " - ");
        if (!tail || std::sscanf(line, "%31s %*s %*s %*s %1023s %511s", id, target, options) != 3 ||
            std::sscanf(tail, " - %63s %1023s", type, source) != 2)
            continue;
        result.push_back({id, source, target, type, options});
    }
    std::fclose(info);
    return result;
}

// Prints and unmounts (innermost first) the mounts made since before.
void report_new_mounts(const std::vector<Mount>& before) {
    std::vector<std::string> targets;
    for (const Mount& mount : current_mounts()) {
        bool old = false;
        for (const Mount& earlier : before)
            // Mount ids are reused as soon as they are free, so an id
            // alone does not tell an old mount from a new one.
            old = old || (earlier.id == mount.id && earlier.source == mount.source &&
                          earlier.target == mount.target && earlier.type == mount.type);
        if (old)
            continue;
        std::printf("mounted %s %s %s %s\n", mount.source.c_str(), mount.target.c_str(),
                    mount.type.c_str(), mount.options.c_str());
        targets.push_back(mount.target);
    }
    std::fflush(stdout);
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
        (void)::umount2(it->c_str(), 0);
}

// The sectors per track of "sfdisk -g DEVICE", or 0.
uint32_t track_sectors(const char* device) {
    FILE* report = ChildStream::open_reader("/sbin/sfdisk", "-g", device, nullptr);
    if (!report) return 0;
    char line[128];
    TargetDisk reported;
    while (std::fgets(line, sizeof line, report))
        if (parse_geometry_line(line, reported)) break;
    (void)ChildStream::close_and_wait(report);
    return reported.track_sectors;
}

int usage() {
    std::fputs("usage: disk_driver STEP DEVICE CYLINDERS CYLINDER_BYTES [ARGUMENT...]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5)
        return usage();
    const char* log = std::getenv("DISK_DRIVER_LOG");
    std::snprintf(log_path, sizeof log_path, "%s", log ? log : "/dev/null");

    const std::string step = argv[1];
    TargetDisk disk;
    std::snprintf(disk.device, sizeof disk.device, "%s", argv[2]);
    disk.set_geometry(std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
    disk.track_sectors = track_sectors(disk.device);

    const std::vector<Mount> before = current_mounts();
    bool result = true;
    if (step == "create") {
        result = create_partitions(disk);
    } else if (step == "format") {
        result = format_partitions(disk);
    } else if (step == "bootcode") {
        install_boot_code(disk.device_path());
    } else if (step == "postinstall") {
        // The installed system, mounted as the installation leaves it.
        result = mount_target(disk, "/mnt", true);
        if (result)
            run_post_install(disk);
    } else if (step == "mount" && argc == 7) {
        result = mount_target(disk, argv[5], std::strcmp(argv[6], "1") == 0);
    } else if (step == "sequence" && argc == 6) {
        result = run_install_sequence(disk, std::strcmp(argv[5], "1") == 0);
    } else {
        return usage();
    }
    std::printf("result %d\n", result ? 1 : 0);
    if (step == "sequence") std::printf("written back %d\n", configuration_written_back ? 1 : 0);
    report_new_mounts(before);
    return 0;
}
