// Process entry: the init split, console choice, signal dispositions, the
// mode run and the reboot.
#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/sys.h"
#include "console/terminal.h"
#include "disk/child_stream.h"
#include "disk/target_disk.h"
#include "startup/dispatch.h"

namespace {

// Reopens descriptor target on path; nothing happens when it cannot be opened.
void reopen(int target, const char* path, int flags) {
    int fd = base::open_retry(path, flags);
    if (fd < 0 || fd == target) return;
    dup2(fd, target);
    close(fd);
}

// The VGA console when "/dev/tty0" opens; otherwise everything moves to
// the serial line and tools' output is discarded.
void choose_console() {
    int vga = base::open_retry("/dev/tty0", O_WRONLY);
    if (vga >= 0) {
        close(vga);
        return;
    }
    strcpy(log_path, "/dev/null");
    reopen(0, "/dev/ttyS0", O_RDONLY);
    reopen(1, "/dev/ttyS0", O_WRONLY);
    reopen(2, "/dev/ttyS0", O_WRONLY);
}

}  // namespace

int main(int argc, char** argv) {
    // Before the fork: the waiting parent is PID 1 too.
    for (int signal_number : ignored_console_signals) {
        (void)base::set_signal_action(signal_number, SIG_IGN, 0);
    }
    if (argc > 0 && strstr(argv[0], "init") != nullptr) {
        pid_t child = fork();
        if (child > 0) {
            int status;
            return base::wait_child(child, &status) ? status : -1;
        }
    }
    choose_console();
    console_terminal = new Terminal();
    (void)base::set_signal_action(SIGINT, on_abort_signal, 0);
    (void)base::set_signal_action(SIGPIPE, SIG_IGN, 0);
    (void)base::set_signal_action(SIGCHLD, on_child_signal, SA_RESTART);

    TargetDisk disk;
    run_installation_mode(disk, argc, argv);

    console_terminal->restore();
    fputs("\nRebooting...\n", stdout);
    fflush(stdout);
    reboot(RB_AUTOBOOT);
    return 0;
}
