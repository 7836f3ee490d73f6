// guest_module_probe: the init program of an environment check in the
// virtual machine. It runs the installer's driver loading twice over both
// module lists and shows what the kernel then holds:
//
//   probe: first pass
//   <what load_modules printed>
//   probe: loaded NAME            (one line per entry of /proc/modules)
//   probe: second pass
//   <what load_modules printed>
//   probe: end
//
// then reboots (QEMU, started with -no-reboot, ends). It refuses to run
// anywhere but as PID 1 of the installation environment, since it loads
// kernel modules and reboots.
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/mounts.h"
#include "startup/modules.h"

namespace {

// The file that only the installation environment's initramfs holds.
constexpr const char* ENVIRONMENT_MARK = "/etc/preload-modules";

void both_lists() {
    load_modules(storage_modules);
    load_modules(usb_modules);
    fflush(stdout);
}

void print_loaded() {
    FILE* modules = fopen("/proc/modules", "r");
    if (modules == nullptr) {
        printf("probe: no /proc/modules\n");
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, modules) != nullptr) {
        line[strcspn(line, " \n")] = '\0';
        printf("probe: loaded %s\n", line);
    }
    fclose(modules);
}

}  // namespace

int main() {
    if (getpid() != 1 || access(ENVIRONMENT_MARK, F_OK) != 0) {
        fprintf(stderr, "guest_module_probe: runs only as init of the installation environment\n");
        return 2;
    }
    // /init has unmounted /proc before handing over; the installer mounts it itself too.
    if (!base::mount_fs("proc", "/proc", "proc")) printf("probe: cannot mount /proc\n");
    printf("probe: first pass\n");
    both_lists();
    print_loaded();
    printf("probe: second pass\n");
    both_lists();
    printf("probe: end\n");
    fflush(stdout);
    sync();
    reboot(RB_AUTOBOOT);
    return 1;
}
