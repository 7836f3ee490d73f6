// nsrun: starts a program as PID 1 of a fresh PID + mount + network
// namespace, chrooted into a prepared tree, with its console on a
// pseudo-terminal that nsrun relays to its own standard input and output.
//
//   nsrun [options] TREE PROGRAM [ARGUMENT...]
//
//   --tty0          the tree gets /dev/tty0 (a VGA console is present)
//   --log FILE      FILE (created when missing) stands in for /dev/tty9
//   --bind SRC:DST  bind-mounts the host path SRC onto DST inside the tree
//   --netns PATH    joins that network namespace instead of a new one
//   --without-pid-namespace
//                   makes no new PID namespace; the run is then refused
//                   (this exists to show that the guard works)
//
// The tree gets its own /dev (a tmpfs with null, zero, urandom, and the
// pty on console and ttyS0, and on tty0 with --tty0) and the directories
// proc, mnt and floppy. The program runs in a new session whose
// controlling terminal is the pty, so a typed Ctrl-C raises SIGINT in it.
// It is never started unless it is PID 1 of a PID namespace that differs
// from nsrun's own.
//
// Standard error gets "nsrun: pid N" (the host pid of the namespace's
// PID 1) once the program runs, and one final line; the exit code says
// how the namespace ended:
//   0  "nsrun: ended reboot"       (the namespace's init died of SIGHUP)
//   1  "nsrun: ended exit N"
//   2  "nsrun: ended signal N"
//   3  "nsrun: refused: ..."       (not in a new PID namespace)
//   4  "nsrun: ..."                (usage or set-up failure)
// SIGTERM or SIGINT to nsrun, or the end of nsrun's parent, kills the
// namespace.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"

namespace {

constexpr int exit_reboot = 0;
constexpr int exit_program = 1;
constexpr int exit_signal = 2;
constexpr int exit_refused = 3;
constexpr int exit_setup = 4;

struct Options {
    bool tty0 = false;
    bool new_pid_namespace = true;
    std::string log;
    std::string netns;
    std::vector<std::pair<std::string, std::string>> binds;
    std::string tree;
    std::vector<char*> argv;
};

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

[[noreturn]] void usage() {
    fputs("usage: nsrun [--tty0] [--log FILE] [--bind SRC:DST]... [--netns PATH]\n"
          "             [--without-pid-namespace] TREE PROGRAM [ARGUMENT...]\n",
          stderr);
    exit(exit_setup);
}

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (option == "--tty0") {
            options.tty0 = true;
        } else if (option == "--without-pid-namespace") {
            options.new_pid_namespace = false;
        } else if (option == "--log") {
            options.log = value();
        } else if (option == "--netns") {
            options.netns = value();
        } else if (option == "--bind") {
            std::string bind = value();
            size_t colon = bind.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == bind.size()) usage();
            options.binds.emplace_back(bind.substr(0, colon), bind.substr(colon + 1));
        } else {
            usage();
        }
    }
    if (argc - i < 2) usage();
    // The tree gets its own /dev and more mounted over it: never the host's
    // own root.
    char* tree = realpath(argv[i++], nullptr);
    struct stat st;
    if (tree == nullptr || strcmp(tree, "/") == 0 || stat(tree, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fputs("nsrun: TREE must be a directory other than /\n", stderr);
        exit(exit_setup);
    }
    options.tree = tree;
    free(tree);
    for (; i < argc; ++i) options.argv.push_back(argv[i]);
    options.argv.push_back(nullptr);
    return options;
}

// The child reports why it could not start the program through this
// close-on-exec pipe; an exec that works closes it unread.
int report_fd = -1;

[[noreturn]] void fail(int code, const std::string& what) {
    std::string message = what;
    if (errno != 0) message += std::string(": ") + strerror(errno);
    (void)base::write_all(report_fd, message.data(), message.size());
    _exit(code);
}

ino_t pid_namespace_inode() {
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? st.st_ino : 0;
}

void make_dirs(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        mkdir(path.substr(0, at).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

// A mount point for source at target: a directory for a directory, an
// empty file otherwise.
void make_mount_point(const std::string& source, const std::string& target) {
    struct stat st;
    bool directory = stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    make_dirs(target.substr(0, target.rfind('/')));
    if (directory) {
        mkdir(target.c_str(), 0755);
    } else {
        base::Fd file(base::open_retry(target.c_str(), O_WRONLY | O_CREAT, 0600));
    }
}

void bind(const std::string& source, const std::string& target) {
    make_mount_point(source, target);
    errno = 0;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail(exit_setup, "cannot bind " + source + " onto " + target);
    }
}

void make_device(const std::string& path, unsigned major_number, unsigned minor_number) {
    errno = 0;
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major_number, minor_number)) != 0) {
        fail(exit_setup, "cannot make " + path);
    }
}

// Keeps module loading away from the host's kernel whatever the program
// finds in the tree.
void drop_module_capability() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    errno = 0;
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_MODULE, 0, 0, 0) != 0) fail(exit_setup, "cannot drop CAP_SYS_MODULE");
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        unsigned bit = 1u << (CAP_SYS_MODULE % 32);
        data[CAP_SYS_MODULE / 32].inheritable &= ~bit;
        data[CAP_SYS_MODULE / 32].permitted &= ~bit;
        data[CAP_SYS_MODULE / 32].effective &= ~bit;
        if (syscall(SYS_capset, &header, data) != 0) fail(exit_setup, "cannot drop CAP_SYS_MODULE");
    }
}

[[noreturn]] void run_child(const Options& options, int slave, const char* slave_path, ino_t parent_namespace) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    errno = 0;
    if (getpid() != 1 || pid_namespace_inode() == 0 || pid_namespace_inode() == parent_namespace) {
        errno = 0;
        fail(exit_refused, "refused: not in a new PID namespace");
    }
    if (unshare(CLONE_NEWNS | (options.netns.empty() ? CLONE_NEWNET : 0)) != 0) fail(exit_setup, "unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(exit_setup, "cannot make / private");
    if (!options.netns.empty()) {
        base::Fd ns(base::open_retry(options.netns.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns.valid() || setns(ns.get(), CLONE_NEWNET) != 0) fail(exit_setup, "cannot join " + options.netns);
    }

    const std::string& tree = options.tree;
    for (const char* dir : {"/dev", "/proc", "/mnt", "/floppy"}) make_dirs(tree + dir);
    if (mount("tmpfs", (tree + "/dev").c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        fail(exit_setup, "cannot mount /dev");
    }
    make_device(tree + "/dev/null", 1, 3);
    make_device(tree + "/dev/zero", 1, 5);
    make_device(tree + "/dev/urandom", 1, 9);
    bind(slave_path, tree + "/dev/console");
    bind(slave_path, tree + "/dev/ttyS0");
    if (options.tty0) bind(slave_path, tree + "/dev/tty0");
    if (!options.log.empty()) bind(options.log, tree + "/dev/tty9");
    for (const auto& [source, target] : options.binds) bind(source, tree + "/" + target);

    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) fail(exit_setup, "cannot take the pty as terminal");
    errno = 0;
    if (chroot(tree.c_str()) != 0 || chdir("/") != 0) fail(exit_setup, "cannot enter " + tree);
    drop_module_capability();
    clearenv();
    setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    setenv("TERM", "vt100", 1);
    setenv("HOME", "/", 1);

    // Standard error stays nsrun's until here, for the messages above.
    for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
    if (slave > 2) close(slave);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A test that copies programs into trees from several threads lets other
    // children inherit a copy's write descriptor for a moment before their
    // own exec; the program is then busy for that moment only.
    for (int attempt = 0; attempt < 100; ++attempt) {
        execv(options.argv[0], options.argv.data());
        if (errno != ETXTBSY) break;
        usleep(20000);
    }
    fail(exit_setup, std::string("cannot run ") + options.argv[0]);
}

// Copies between nsrun's standard streams and the pty master until the
// child has ended, then drains what is left of its output.
int relay(int master, pid_t child) {
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string to_program;
    bool input_open = true;
    char buffer[4096];
    int status = 0;
    for (;;) {
        if (stop_requested) kill(child, SIGKILL);
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        pollfd fds[2] = {{master, static_cast<short>(POLLIN | (to_program.empty() ? 0 : POLLOUT)), 0},
                         {0, POLLIN, 0}};
        int count = input_open && to_program.size() < (1u << 20) ? 2 : 1;
        if (poll(fds, count, 100) < 0) continue;
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) (void)base::write_all(1, buffer, static_cast<size_t>(n));
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(0, buffer, sizeof buffer);
            if (n > 0) {
                to_program.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                input_open = false;
            }
        }
        if (!to_program.empty()) {
            ssize_t n = write(master, to_program.data(), to_program.size());
            if (n > 0) to_program.erase(0, static_cast<size_t>(n));
        }
    }
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
        (void)base::write_all(1, buffer, static_cast<size_t>(n));
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) {
        fputs("nsrun: ended reboot\n", stderr);
        return exit_reboot;
    }
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "nsrun: ended signal %d\n", WTERMSIG(status));
        return exit_signal;
    }
    fprintf(stderr, "nsrun: ended exit %d\n", WEXITSTATUS(status));
    return exit_program;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    if (!options.log.empty()) {
        base::Fd log(base::open_retry(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    }

    base::Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        perror("nsrun: pseudo-terminal");
        return exit_setup;
    }
    std::string slave_path = ptsname(master.get());
    // Held open for the whole run, so the master never reads EIO while the
    // program has no descriptor on the pty.
    base::Fd slave(base::open_retry(slave_path.c_str(), O_RDWR | O_NOCTTY));
    if (!slave.valid()) {
        perror("nsrun: pseudo-terminal");
        return exit_setup;
    }
    winsize size = {};
    size.ws_row = 25;
    size.ws_col = 80;
    ioctl(slave.get(), TIOCSWINSZ, &size);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        perror("nsrun: pipe");
        return exit_setup;
    }
    base::Fd report_read(report[0]);
    base::Fd report_write(report[1]);

    struct sigaction stop = {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // A test that dies (killed on a time-out, say) takes its namespace along
    // instead of leaving an installer waiting for ENTER for ever.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    ino_t own_namespace = pid_namespace_inode();
    if (options.new_pid_namespace && unshare(CLONE_NEWPID) != 0) {
        perror("nsrun: unshare");
        return exit_setup;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        perror("nsrun: fork");
        return exit_setup;
    }
    if (child == 0) {
        report_fd = report_write.get();
        run_child(options, slave.get(), slave_path.c_str(), own_namespace);
    }
    report_write.reset();

    std::string failure;
    char buffer[512];
    for (ssize_t n; (n = base::read_retry(report_read.get(), buffer, sizeof buffer)) > 0;) {
        failure.append(buffer, static_cast<size_t>(n));
    }
    if (!failure.empty()) {
        int status = 0;
        (void)base::wait_child(child, &status);
        fprintf(stderr, "nsrun: %s\n", failure.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == exit_refused ? exit_refused : exit_setup;
    }
    fprintf(stderr, "nsrun: pid %d\n", static_cast<int>(child));
    fflush(stderr);
    return relay(master.get(), child);
}
