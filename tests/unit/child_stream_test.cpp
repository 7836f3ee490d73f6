/*
 * Runs real programs and functions as children through ChildStream and checks what they receive,
 * where their output goes and which status comes back. The fixture points the global log_path at a
 * scratch file, so a test can read what a child logged, and console_output puts a file behind
 * descriptor 1 to catch what would reach the console. ChildStream keeps one child at a time in
 * current_child, so a stream has to be closed with close_and_wait before another can open. Some
 * tests add failing fdopen calls or floods of signals.
 */
#include "disk/child_stream.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "startup/dispatch.h"

// Fault injection: while set, making a stream on a descriptor fails as it
// does when memory runs out.
static bool fail_fdopen = false;

// Stands in for the C library's fdopen. An injected failure returns before the real call, so the
// descriptor stays open and closing it is left to the caller, as with a genuine failure.
extern "C" FILE* fdopen(int fd, const char* mode) noexcept {
    if (fail_fdopen) {
        errno = ENOMEM;
        return nullptr;
    }
    using Real = FILE* (*)(int, const char*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdopen"));
    return real(fd, mode);
}

namespace {

// A file that is missing or unreadable gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_stream(FILE* stream) {
    std::string text;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
    return text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Maps a wait status to the exit code, and other results to negative numbers that no exit code can
// equal: a child killed by signal 9 gives -1009, and a failed wait of -1 gives -999.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// A scratch directory, with log_path pointing at a log file inside it
// (log_path holds at most 31 characters).
class ChildStreamTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cs.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        log = dir + "/log";
        // The path must fit log_path with its terminating zero, because strcpy below does not
        // check the length. /tmp/cs. with six random characters and /log make 18 characters.
        ASSERT_LT(log.size(), sizeof log_path);
        base::Fd(open(log.c_str(), O_WRONLY | O_CREAT, 0644));
        strcpy(saved_log_path, log_path);
        strcpy(log_path, log.c_str());
    }
    void TearDown() override {
        strcpy(log_path, saved_log_path);
        EXPECT_EQ(ChildStream::current_child, -1) << "a test left a stream open";
        std::string command = "rm -rf " + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Runs body with descriptor 1 on a file and returns what reached it.
    std::string console_output(const std::function<void()>& body) {
        // Flushing first sends text that is already buffered to the real standard output. The
        // flush after body sends the body's own text to the file before descriptor 1 goes back.
        // Children started by body inherit the redirected descriptor.
        fflush(stdout);
        std::string path = dir + "/console";
        base::Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        base::Fd saved(dup(1));
        dup2(file.get(), 1);
        body();
        fflush(stdout);
        dup2(saved.get(), 1);
        return read_file(path);
    }

    std::string dir;
    std::string log;
    char saved_log_path[32] = {};
};

TEST_F(ChildStreamTest, MissingProgramEndsWithCode127FromEveryOperation) {
    const char* missing = "/nonexistent/program";
    EXPECT_EQ(exit_code(ChildStream::run_and_wait(nullptr, missing, "x", nullptr)), 127);
    EXPECT_EQ(exit_code(ChildStream::run_and_wait(dir.c_str(), missing, nullptr)), 127);

    // The program fails to start only in the child, so opening still succeeds and the status at
    // closing is what tells.
    FILE* reader = ChildStream::open_reader(missing, "x", nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(read_stream(reader), "");
    EXPECT_EQ(exit_code(ChildStream::close_and_wait(reader)), 127);

    for (const char* marker : {"x", ">null"}) {
        FILE* writer = ChildStream::open_writer(missing, marker, nullptr);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(exit_code(ChildStream::close_and_wait(writer)), 127) << marker;
    }
}

TEST_F(ChildStreamTest, RunAndWaitFeedsNothingLogsOutputAndReturnsTheStatus) {
    // The cat would copy anything on standard input into the log; the log begins with "out", so
    // the input was at its end. The sh after the script becomes $0, which makes arg $1.
    int status = ChildStream::run_and_wait(nullptr, "/bin/sh", "-c", "cat; echo out $1; echo err >&2; exit 3", "sh",
                                           "arg", nullptr);
    EXPECT_EQ(exit_code(status), 3);
    EXPECT_EQ(read_file(log), "out arg\nerr\n");
}

TEST_F(ChildStreamTest, LogThatCannotBeOpenedLeavesNoStandardDescriptorClosed) {
    std::string unopenable = dir + "/no/log";
    ASSERT_LT(unopenable.size(), sizeof log_path);
    strcpy(log_path, unopenable.c_str());
    std::string fds = dir + "/fds";
    // The shell's children list what its own descriptors 0 to 2 are
    // (nothing for a closed one); the file is opened by the last of them.
    const char* list = "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > \"$0\"";
    // In the script above, $$ stays the pid of the shell itself even in the children of its
    // pipeline, so the list describes the descriptors the shell was started with and not the pipe
    // between readlink and cat.
    const std::string on_null = "/dev/null\n/dev/null\n/dev/null\n";

    EXPECT_EQ(ChildStream::run_and_wait(nullptr, "/bin/sh", "-c", list, fds.c_str(), nullptr), 0);
    EXPECT_EQ(read_file(fds), on_null) << "run_and_wait";

    FILE* reader = ChildStream::open_reader("/bin/sh", "-c", "readlink /proc/$$/fd/2 | cat", nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(read_stream(reader), "/dev/null\n") << "open_reader";
    EXPECT_EQ(ChildStream::close_and_wait(reader), 0);

    // Without this, an open_writer child that wrote no list could pass on the one left by
    // run_and_wait.
    unlink(fds.c_str());
    std::string shown = console_output([&] {
        FILE* writer = ChildStream::open_writer("/bin/sh", "-c", list, fds.c_str(), ">null", nullptr);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(ChildStream::close_and_wait(writer), 0);
    });
    EXPECT_EQ(shown, "") << "the output was meant for the log";
    std::string listed = read_file(fds);
    // The first line names the writer's pipe, whose number differs from run to run, so the
    // comparison starts after it, with descriptors 1 and 2.
    EXPECT_EQ(listed.substr(listed.find('\n') + 1), "/dev/null\n/dev/null\n") << "open_writer";
    EXPECT_FALSE(exists(unopenable));
}

TEST_F(ChildStreamTest, ReaderReadsOutputWhileErrorsGoToTheLog) {
    FILE* reader = ChildStream::open_reader("/bin/sh", "-c", "cat; echo out; echo err >&2", nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_GT(ChildStream::current_child, 0);
    EXPECT_EQ(read_stream(reader), "out\n");
    EXPECT_EQ(ChildStream::close_and_wait(reader), 0);
    EXPECT_EQ(read_file(log), "err\n");
}

TEST_F(ChildStreamTest, NullMarkerIsDroppedAndSendsOutputToTheLog) {
    const char* script = "echo \"[$*]\"; cat; echo err >&2";
    std::string shown = console_output([&] {
        // The marker is removed wherever it stands, even ahead of -c, where the shell would
        // otherwise take it for a script name. The brackets show the arguments that are left: a
        // and b.
        FILE* writer = ChildStream::open_writer("/bin/sh", ">null", "-c", script, "sh", "a", ">null", "b", ">null",
                                                nullptr);
        ASSERT_NE(writer, nullptr);
        fputs("fed\n", writer);
        EXPECT_EQ(ChildStream::close_and_wait(writer), 0);
    });
    EXPECT_EQ(shown, "");
    EXPECT_EQ(read_file(log), "[a b]\nfed\nerr\n");

    shown = console_output([&] {
        FILE* writer = ChildStream::open_writer("/bin/sh", "-c", script, "sh", "a", nullptr);
        ASSERT_NE(writer, nullptr);
        fputs("fed\n", writer);
        EXPECT_EQ(ChildStream::close_and_wait(writer), 0);
    });
    EXPECT_EQ(shown, "[a]\nfed\n") << "without the marker output reaches the console";
}

TEST_F(ChildStreamTest, ChildrenGetOnlyTheirThreeDescriptors) {
    // Descriptors of our own, below 16 and above; the pipe then lands above 15.
    std::vector<base::Fd> held;
    // These are opened without O_CLOEXEC, so exec alone would not close them; they have to be
    // closed in the child before it. Twenty distinct descriptors reach at least number 19.
    for (int i = 0; i < 20; ++i) held.emplace_back(open("/dev/null", O_RDONLY));
    ASSERT_GE(held.back().get(), 16);

    FILE* writer = ChildStream::open_writer("/bin/cat", ">null", nullptr);
    ASSERT_NE(writer, nullptr);
    fputs("data", writer);
    // Would hang if the child held the write end of its own input pipe.
    EXPECT_EQ(ChildStream::close_and_wait(writer), 0);
    EXPECT_EQ(read_file(log), "data");

    // ls lists its own descriptors: the three it was given and the one it
    // opened for the listing.
    const std::string listing = "0\n1\n2\n3\n";
    // ls opens the directory on the lowest free number, so a 3 at the end shows that nothing above
    // 2 was inherited; a leaked descriptor would add a line.
    FILE* reader = ChildStream::open_reader("/bin/ls", "/proc/self/fd", nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(read_stream(reader), listing);
    EXPECT_EQ(ChildStream::close_and_wait(reader), 0);

    // The log is compared as a whole, so what earlier children wrote to it has to go first.
    truncate(log.c_str(), 0);
    writer = ChildStream::open_writer("/bin/ls", "/proc/self/fd", ">null", nullptr);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(ChildStream::close_and_wait(writer), 0);
    EXPECT_EQ(read_file(log), listing);

    truncate(log.c_str(), 0);
    EXPECT_EQ(ChildStream::run_and_wait(nullptr, "/bin/ls", "/proc/self/fd", nullptr), 0);
    EXPECT_EQ(read_file(log), listing);
}

// Copies the child's own /proc/self/status into the file named by path.
int copy_own_status(const char* path, bool) {
    std::ifstream in("/proc/self/status");
    std::ofstream out(path);
    out << in.rdbuf();
    return 1;
}

TEST_F(ChildStreamTest, ProgramsStartWithDefaultBrokenPipeAndNoBlockedSignal) {
    // Ignored as the installer ignores them; every child must get them back.
    std::vector<int> ignored(std::begin(ignored_console_signals), std::end(ignored_console_signals));
    ignored.push_back(SIGPIPE);
    // An ignored signal and the signal mask both survive exec, unlike a handler, so a program
    // would start with them unless the child resets them first. The old settings are kept in
    // before and saved, and put back before the masks are checked.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    std::vector<struct sigaction> before(ignored.size());
    for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &before[i]);
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &saved);

    FILE* reader = ChildStream::open_reader("/bin/cat", "/proc/self/status", nullptr);
    ASSERT_NE(reader, nullptr);
    std::string status = read_stream(reader);
    EXPECT_EQ(ChildStream::close_and_wait(reader), 0);
    std::string function_status_path = dir + "/status";
    FILE* writer = ChildStream::open_function_writer(copy_own_status, function_status_path.c_str(), false);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(ChildStream::close_and_wait(writer), 0);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &before[i], nullptr);

    // Reads the hexadecimal mask after name in the status text, or gives 0 when the name is
    // absent. Signal N is bit N-1: SIGPIPE is 13, so its bit is 0x1000.
    auto field = [](const std::string& text, const char* name) {
        size_t at = text.find(name);
        return at == std::string::npos ? 0ull : strtoull(text.c_str() + at + strlen(name), nullptr, 16);
    };
    EXPECT_EQ(field(status, "SigBlk:"), 0ull);
    EXPECT_EQ(field(status, "SigIgn:") & (1ull << (SIGPIPE - 1)), 0ull);
    // The package installer child runs no program, but a tool it might
    // start must not inherit the installer's ignored console signals either.
    std::string function_status = read_file(function_status_path);
    for (int signal_number : ignored_console_signals) {
        EXPECT_EQ(field(status, "SigIgn:") & (1ull << (signal_number - 1)), 0ull) << signal_number;
        EXPECT_EQ(field(function_status, "SigIgn:") & (1ull << (signal_number - 1)), 0ull) << signal_number;
    }
}

TEST_F(ChildStreamTest, SecondOpenStartsNothingAndLeavesTheFirstUsable) {
    FILE* first = ChildStream::open_reader("/bin/sh", "-c", "echo first", nullptr);
    ASSERT_NE(first, nullptr);
    // The refused opens must not overwrite the stored child, or closing the first stream would
    // wait for the wrong process.
    pid_t child = ChildStream::current_child;
    std::string marker = dir + "/started";
    std::string touch = "touch " + marker;
    EXPECT_EQ(ChildStream::open_reader("/bin/sh", "-c", touch.c_str(), nullptr), nullptr);
    EXPECT_EQ(ChildStream::open_writer("/bin/sh", "-c", touch.c_str(), nullptr), nullptr);
    EXPECT_EQ(ChildStream::open_function_writer([](const char* path, bool) { return creat(path, 0644); },
                                                marker.c_str(), false),
              nullptr);
    EXPECT_EQ(ChildStream::current_child, child);
    EXPECT_EQ(read_stream(first), "first\n");
    EXPECT_EQ(ChildStream::close_and_wait(first), 0);
    EXPECT_FALSE(exists(marker));
}

TEST_F(ChildStreamTest, CloseAndWaitWithoutAStreamFails) {
    EXPECT_EQ(ChildStream::close_and_wait(nullptr), -1);
    FILE* reader = ChildStream::open_reader("/bin/true", nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ChildStream::close_and_wait(reader), 0);
    // The pointer is stale by now, so the answer has to be -1 and not the status of an earlier
    // child.
    EXPECT_EQ(ChildStream::close_and_wait(reader), -1) << "the stream is already closed";
}

// Names in /proc/self/fd, sorted because readdir promises no order. The descriptor that opendir
// uses is listed too, but it takes the lowest free number each time, so two lists are equal when
// nothing was left open in between.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ChildStreamTest, StreamThatCannotBeMadeLeavesNoChildAndNoDescriptor) {
    // Each child would sleep for more than eleven days, so it cannot be gone by chance: if none is
    // left, the failed open has ended and collected it.
    const std::function<FILE*()> opens[] = {
        [] { return ChildStream::open_reader("/bin/sleep", "1000000", nullptr); },
        [] { return ChildStream::open_writer("/bin/sleep", "1000000", nullptr); },
        [] { return ChildStream::open_function_writer([](const char*, bool) { return sleep(1000000) > 0 ? 1 : 0; },
                                                      nullptr, false); },
    };
    for (const auto& open_stream : opens) {
        std::vector<std::string> before = open_descriptors();
        fail_fdopen = true;
        FILE* stream = open_stream();
        fail_fdopen = false;
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(ChildStream::current_child, -1);
        EXPECT_EQ(open_descriptors(), before) << "the pipe end must be closed";
        // waitpid gives 0 for a child still running, its pid for one that ended uncollected, and
        // -1 with ECHILD when there is none at all. Clearing errno first rules out an old value.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left over";
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(ChildStreamTest, MoreThanFourteenArgumentsAreRefusedAndStartNothing) {
    std::string marker = dir + "/started";
    std::string script = "touch " + marker;
    // sh -c SCRIPT and twelve more: fourteen in all, accepted.
#define TWELVE "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"
    // The limit counts what follows the program path: -c, the script and the twelve are 14. The
    // calls below with "13" added have 15 and must start nothing.
    EXPECT_EQ(ChildStream::run_and_wait(nullptr, "/bin/sh", "-c", "exit 0", TWELVE, nullptr), 0);
    FILE* fourteen = ChildStream::open_writer("/bin/sh", "-c", "exit 0", TWELVE, ">null", ">null", nullptr);
    ASSERT_NE(fourteen, nullptr) << "markers do not count";
    EXPECT_EQ(ChildStream::close_and_wait(fourteen), 0);

    EXPECT_EQ(ChildStream::run_and_wait(nullptr, "/bin/sh", "-c", script.c_str(), TWELVE, "13", nullptr), -1);
    EXPECT_EQ(ChildStream::open_reader("/bin/sh", "-c", script.c_str(), TWELVE, "13", nullptr), nullptr);
    EXPECT_EQ(ChildStream::open_writer("/bin/sh", "-c", script.c_str(), TWELVE, "13", nullptr), nullptr);
#undef TWELVE
    EXPECT_EQ(ChildStream::current_child, -1);
    // The test has no handle on a child started by mistake, so it allows 100 ms for one to create
    // the marker before looking.
    usleep(100000);
    EXPECT_FALSE(exists(marker));
}

TEST_F(ChildStreamTest, RunAndWaitWithARootRunsTheProgramInsideIt) {
    // A tree with a static shell and a probe that exists nowhere else.
    ASSERT_EQ(mkdir((dir + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/tree/bin").c_str(), 0755), 0);
    // The new root holds no shared libraries, so the shell must be static. busybox chooses which
    // tool to be by the name it is called, so the copy is named sh.
    std::string copy = "cp /bin/busybox " + dir + "/tree/bin/sh";
    ASSERT_EQ(system(copy.c_str()), 0);
    {
        std::ofstream probe(dir + "/tree/bin/probe");
        probe << "#!/bin/sh\necho inside $1\necho root-was-here > /result\n";
    }
    ASSERT_EQ(chmod((dir + "/tree/bin/probe").c_str(), 0755), 0);
    ASSERT_FALSE(exists("/bin/probe"));

    std::string tree = dir + "/tree";
    // probe exists only in the tree, so its running at all shows the change of root. The log lies
    // outside the tree, so its descriptor must be opened before that change for the output to
    // arrive.
    EXPECT_EQ(ChildStream::run_and_wait(tree.c_str(), "/bin/probe", "hello", nullptr), 0);
    EXPECT_EQ(read_file(tree + "/result"), "root-was-here\n");
    EXPECT_EQ(read_file(log), "inside hello\n");

    std::string no_tree = dir + "/missing";
    // /bin/true exists on the host, so 127 shows that a root that cannot be entered stops the
    // child instead of letting the program run without it.
    EXPECT_EQ(exit_code(ChildStream::run_and_wait(no_tree.c_str(), "/bin/true", nullptr)), 127);
}

// In the child, std::cin reads the pipe that the parent writes into. The printf text may only sit
// in the stdio buffer, so the child must flush before it ends for the test to see it. The result 1
// stands for success and becomes exit code 0; 0 becomes 1.
int copy_input_to(const char* path, bool flag) {
    std::ofstream out(path);
    out << (flag ? "flag " : "no flag ") << std::cin.rdbuf();
    printf("said by the child\n");
    return flag ? 1 : 0;
}

TEST_F(ChildStreamTest, FunctionWriterEndsWithTheStatusOfTheFunctionsResult) {
    std::string target = dir + "/copy";
    for (bool flag : {true, false}) {
        std::string shown = console_output([&] {
            FILE* writer = ChildStream::open_function_writer(copy_input_to, target.c_str(), flag);
            ASSERT_NE(writer, nullptr);
            fputs("package bytes", writer);
            EXPECT_EQ(exit_code(ChildStream::close_and_wait(writer)), flag ? 0 : 1);
        });
        EXPECT_EQ(read_file(target), std::string(flag ? "flag " : "no flag ") + "package bytes");
        EXPECT_EQ(shown, "said by the child\n");
    }
}

TEST_F(ChildStreamTest, PendingOutputIsFlushedBeforeForking) {
    std::string shown = console_output([&] {
        // Full buffering keeps the text in memory at the fork. A child that flushed an inherited
        // copy would print "pending" a second time.
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        printf("pending ");
        FILE* writer = ChildStream::open_function_writer([](const char*, bool) { return 1; }, nullptr, false);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(ChildStream::close_and_wait(writer), 0);
        EXPECT_EQ(ChildStream::run_and_wait(nullptr, "/bin/true", nullptr), 0);
        printf("once\n");
    });
    EXPECT_EQ(shown, "pending once\n");
}

// The interrupt handler of the test process; a child that runs it instead
// of its own default ends with a code no operation gives.
pid_t interrupted_process = -1;
constexpr int handler_ran_in_child = 99;

// A forked child inherits interrupted_process with the old value, so the comparison tells it apart
// from the process that installed the handler. _exit may be called from a signal handler; exit may
// not.
void on_test_interrupt(int) {
    if (getpid() != interrupted_process) _exit(handler_ran_in_child);
}

// Ctrl-C raises SIGINT in every process on the console; one that reaches a
// child before it has dropped the installer's handler would start a second
// abort path there. Interrupts flood a process group of our own while it
// starts children of every kind; each must end as its program or function
// makes it end, or by the interrupt itself.
TEST_F(ChildStreamTest, InterruptsNeverRunTheInstallersHandlerInAChild) {
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // The group of its own keeps the flood away from the test runner, since the sender signals
        // the whole group by its negative id. The sender belongs to it as well and so ignores
        // SIGINT.
        setpgid(0, 0);
        interrupted_process = getpid();
        struct sigaction handler = {};
        handler.sa_handler = on_test_interrupt;
        sigemptyset(&handler.sa_mask);
        sigaction(SIGINT, &handler, nullptr);
        pid_t sender = fork();
        if (sender == 0) {
            signal(SIGINT, SIG_IGN);
            for (;;) {
                kill(-interrupted_process, SIGINT);
                usleep(20);
            }
        }
        // A death by SIGINT (status 2) is acceptable, and so are ordinary exit codes; a failed
        // wait (-1) and exit code 99 (status 25344) are not.
        auto acceptable = [](int status) {
            return status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == handler_ran_in_child);
        };
        int bad = 0;
        for (int round = 0; round < 300; ++round) {
            if (!acceptable(ChildStream::run_and_wait(nullptr, "/nonexistent/program", nullptr))) ++bad;
            if (FILE* reader = ChildStream::open_reader("/nonexistent/program", nullptr)) {
                (void)read_stream(reader);
                if (!acceptable(ChildStream::close_and_wait(reader))) ++bad;
            }
            if (FILE* writer = ChildStream::open_writer("/nonexistent/program", ">null", nullptr)) {
                if (!acceptable(ChildStream::close_and_wait(writer))) ++bad;
            }
            if (FILE* writer = ChildStream::open_function_writer([](const char*, bool) { return 0; }, nullptr,
                                                                 false)) {
                if (!acceptable(ChildStream::close_and_wait(writer))) ++bad;
            }
        }
        // The sender loops for ever, so it has to be killed and collected here. _exit then hands
        // the verdict to the parent as a status, without running the test framework's own ending
        // in this forked copy.
        kill(sender, SIGKILL);
        int status;
        (void)waitpid(sender, &status, 0);
        _exit(bad == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Sleeps the whole time even while signals interrupt the sleep.
void sleep_through(useconds_t microseconds) {
    // tv_nsec must stay below one second, so the argument must be below 1000000; the longest sleep
    // asked for here is 2000. nanosleep stores the unslept rest in left, and the loop continues
    // from there.
    timespec left = {0, static_cast<long>(microseconds) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// With the installer's own SIGCHLD handler in place, children that end
// while their parent is collecting them, and others that end beside them,
// never cost a wait its status, and leave no zombie behind.
TEST_F(ChildStreamTest, ChildHandlerNeverTakesAWaitedChildsStatus) {
    struct sigaction handler = {};
    handler.sa_handler = on_child_signal;
    sigemptyset(&handler.sa_mask);
    // With SA_RESTART, interrupted reads and waits continue instead of failing with EINTR under
    // the constant signals.
    handler.sa_flags = SA_RESTART;
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGCHLD, &handler, &before), 0);
    // SIGCHLD at every moment, not only when a child ends, so that the
    // handler also runs inside the short windows of every wait.
    pid_t parent = getpid();
    pid_t flood = fork();
    ASSERT_GE(flood, 0);
    if (flood == 0) {
        for (;;) {
            kill(parent, SIGCHLD);
            usleep(20);
        }
    }

    // Failures are counted instead of asserted, because an early return would leave the flood
    // running and the handler installed.
    int failures = 0;
    for (int round = 0; round < 200; ++round) {
        // Another child, ending at some moment of the round.
        pid_t other = fork();
        if (other == 0) {
            // The delay moves between 0 and 1499 microseconds, so the child ends at changing
            // points of the round: round 1 sleeps 37, round 40 sleeps 1480 and round 41 wraps to
            // 17.
            sleep_through(static_cast<useconds_t>(round * 37 % 1500));
            _exit(0);
        }
        FILE* reader = ChildStream::open_reader("/bin/true", nullptr);
        if (reader == nullptr) {
            ++failures;
            continue;
        }
        (void)read_stream(reader);
        sleep_through(1000);  // the reader's child has ended and signalled by now
        if (ChildStream::close_and_wait(reader) != 0) ++failures;
        // The status holds the exit code in its second byte, so 5 is 1280 and 127 is 32512. The
        // shift binds tighter than !=, so the comparison is with the shifted value.
        if (ChildStream::run_and_wait(nullptr, "/bin/sh", "-c", "exit 5", nullptr) != 5 << 8) ++failures;
        if (ChildStream::run_and_wait(nullptr, "/nonexistent/program", nullptr) != 127 << 8) ++failures;
        FILE* writer = ChildStream::open_writer("/bin/true", nullptr);
        // In odd rounds the child has normally ended before the wait starts; in even rounds the
        // wait may come first.
        sleep_through(round % 2 ? 1000 : 0);
        if (writer == nullptr || ChildStream::close_and_wait(writer) != 0) ++failures;
    }
    kill(flood, SIGKILL);
    (void)waitpid(flood, nullptr, 0);  // unless the handler took it first
    // Longer than the longest delay of 1499 microseconds, so that the last children can end and be
    // collected.
    sleep_through(2000);
    EXPECT_EQ(failures, 0);

    // Every other child has been reaped by the handler or the sweeps.
    siginfo_t info = {};
    // WNOWAIT only looks and leaves a finished child in place. With WNOHANG the call returns 0 and
    // si_pid stays 0 when children exist but none has ended; it returns -1 when there are none.
    int left = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(left == -1 || info.si_pid == 0) << "zombie " << info.si_pid;
    sigaction(SIGCHLD, &before, nullptr);
}

}  // namespace
