#include "startup/dispatch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/mounts.h"
#include "base/sys.h"
#include "console/terminal.h"
#include "disk/child_stream.h"
#include "libinstall/signature.h"
#include "startup/cdrom_install.h"
#include "startup/network_install.h"
#include "startup/staging_install.h"

volatile bool installation_finished = false;

namespace {

// The public keys of the packages this environment accepts.
constexpr char kTrustedKeyDir[] = "/etc/opk/keys";

bool has_argument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], wanted) == 0) return true;
    }
    return false;
}

}  // namespace

void read_boot_type(const char* path, char (&type)[80]) {
    memset(type, 0, sizeof type);
    base::Fd file(base::open_retry(path, O_RDONLY));
    if (!file.valid() || base::read_full(file.get(), type, sizeof type - 1) < 0) {
        type[0] = '\0';
        return;
    }
    if (char* end = strchr(type, '\n')) *end = '\0';
}

void run_installation_mode(TargetDisk& disk, int argc, char** argv) {
    (void)base::mount_fs("proc", "/proc", "proc");
    // Every package read from here on must be signed by one of these keys
    // (when there is one); installer children inherit them.
    libinstall::set_process_trust(libinstall::trusted_keys_in(kTrustedKeyDir));
    bool staging = has_argument(argc, argv, "-hdd-install");
    char type[80];
    read_boot_type("/TYPE", type);

    bool prompt = true;
    if (staging) {
        prompt = !install_from_staging(disk);
    } else if (strcmp(type, "cdrom") == 0) {
        (void)install_from_cdrom(disk);
    } else if (strcmp(type, "net") == 0) {
        prompt = !install_from_network(disk);
    } else {
        fputs("FATAL ERROR: internal error\n", stdout);
    }

    (void)base::unmount("/floppy");
    (void)base::unmount("/mnt");
    installation_finished = true;
    if (prompt) {
        fputs("Press ENTER to reboot\n", stdout);
        console_terminal->wait_for_enter();
    }
}

void on_abort_signal(int) {
    if (installation_finished) {
        // Ends the final wait, also when it has not reached its read yet.
        key_wait_interrupted = 1;
        return;
    }
    // The progress dots would run on under the prompt.
    (void)base::set_signal_action(SIGALRM, SIG_IGN, 0);
    alarm(0);
    // The main flow may be inside a stdio call: raw writes and reads only.
    (void)base::write_text(1, "\n\nInstallation aborted\nPress ENTER to reboot\n");
    (void)base::unmount("/mnt/boot");
    (void)base::unmount("/mnt");
    (void)base::unmount("/floppy");
    if (console_terminal) {
        console_terminal->wait_for_enter_unbuffered();
        console_terminal->restore_unbuffered();
    }
    reboot(RB_AUTOBOOT);
}

void on_child_signal(int) { ChildStream::reap_other_children(); }
