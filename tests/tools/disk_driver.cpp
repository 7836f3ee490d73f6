// Test driver for the disk preparation steps: runs one step against a
// disk (a loop device made by the test) and prints its result and what it
// left mounted. Run only inside a private mount namespace.
//
//   disk_driver STEP DEVICE CYLINDERS CYLINDER_BYTES [ARGUMENT...]
//     create | format | bootcode | postinstall
//     mount MOUNT_POINT WITH_BOOT(0|1)
//     sequence KEEP_CONFIG(0|1)
//
// Tool output goes to $DISK_DRIVER_LOG (default /dev/null). After the step
// every mount at or below the step's mount point is listed as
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

namespace {

// Prints and unmounts (innermost first) what is mounted at or below root.
void report_mounts(const std::string& root) {
    std::vector<std::string> targets;
    FILE* mounts = std::fopen("/proc/self/mounts", "r");
    if (!mounts)
        return;
    char source[256], target[256], type[64], options[512];
    while (std::fscanf(mounts, "%255s %255s %63s %511s %*d %*d", source, target, type, options) == 4) {
        std::string path = target;
        if (path == root || path.rfind(root + "/", 0) == 0) {
            std::printf("mounted %s %s %s %s\n", source, target, type, options);
            targets.push_back(path);
        }
    }
    std::fclose(mounts);
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
        (void)::umount2(it->c_str(), MNT_DETACH);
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

    bool result = true;
    std::string mount_point = "/mnt";
    if (step == "create") {
        result = create_partitions(disk);
    } else if (step == "format") {
        result = format_partitions(disk);
    } else if (step == "bootcode") {
        install_boot_code(disk.device_path());
    } else if (step == "postinstall") {
        run_post_install(disk);
    } else if (step == "mount" && argc == 7) {
        mount_point = argv[5];
        result = mount_target(disk, mount_point.c_str(), std::strcmp(argv[6], "1") == 0);
    } else if (step == "sequence" && argc == 6) {
        result = run_install_sequence(disk, std::strcmp(argv[5], "1") == 0);
    } else {
        return usage();
    }
    std::printf("result %d\n", result ? 1 : 0);
    report_mounts(mount_point);
    return 0;
}
