// The package installer child: a real package streamed into a root.
#include "packages/installer_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "disk/child_stream.h"
#include "disk/install_sequence.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so where absence
// matters the tests ask fs::exists as well.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The packages are built once for the suite and then only read; a test that needs damage changes
// its own copy. Each test works below its own root inside the shared work directory.
class InstallerProcess : public ::testing::Test {
protected:
    static fs::path work;
    static std::string package;  // the bytes of a valid package file
    static std::string defaults;  // a package shipping a configuration store

    static void SetUpTestSuite() {
        // The installer ignores the broken-pipe signal; so does this test.
        signal(SIGPIPE, SIG_IGN);
        // The process id keeps two runs on one machine apart, since the suite removes this whole
        // tree at its end.
        work = fs::temp_directory_path() / ("installer_process_test." + std::to_string(getpid()));
        fs::path source = work / "source";
        fs::create_directories(source / "etc");
        write_file(source / "PKGINFO", "name: hello\nversion: 1.0\ndescription: Greets\n");
        // Larger than one pipe's worth and one write piece.
        write_file(source / "etc" / "hello", std::string(100000, 'h') + "\n");
        std::string command =
            std::string(TEST_BINARY_DIR) + "/opk build " + source.string() + " " + (work / "hello.opk").string();
        // A result of 0 means that the shell ran the tool and the tool exited with 0. Without the
        // package file no test here can say anything, so the setup stops.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        package = read_file(work / "hello.opk");

        fs::path store_source = work / "store-source";
        fs::create_directories(store_source / "orba" / "store");
        write_file(store_source / "PKGINFO", "name: defaults\nversion: 2.0\n");
        // One shipped file that a test puts in the target beforehand, rc.conf, and one that is new
        // there, extra.conf, so both outcomes show in one installation.
        write_file(store_source / "orba" / "store" / "rc.conf", "hostname=default\n");
        write_file(store_source / "orba" / "store" / "extra.conf", "extra\n");
        command = std::string(TEST_BINARY_DIR) + "/opk build " + store_source.string() + " " +
                  (work / "defaults.opk").string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        defaults = read_file(work / "defaults.opk");
    }

    static void TearDownTestSuite() { fs::remove_all(work); }

    void SetUp() override {
        root = work / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        fs::create_directories(root);
    }

    // Starts an installer child and writes bytes into it in pieces of 4096
    // bytes; its wait status, or -2 when it could not start.
    static int install(const char* target, bool init_flag, const std::string& bytes) {
        FILE* stream = start_package_installer(target, init_flag);
        // As a wait status -2 has 0x7e in its low seven bits, so WIFEXITED is false for it and a
        // failed start cannot pass for an exit code.
        if (stream == nullptr) return -2;
        for (size_t done = 0; done < bytes.size(); done += 4096) {
            // The last piece is what is left: 10000 bytes go out as 4096, 4096 and 1808.
            size_t piece = std::min<size_t>(4096, bytes.size() - done);
            // A child that refuses the package early may stop reading. With the broken-pipe signal
            // ignored the write then just fails, and the loop ends so that the child's status can
            // still be collected.
            if (fwrite(bytes.data() + done, piece, 1, stream) != 1) break;
        }
        return ChildStream::close_and_wait(stream);
    }

    fs::path root;
};

fs::path InstallerProcess::work;
std::string InstallerProcess::package;
std::string InstallerProcess::defaults;

TEST_F(InstallerProcess, InstallsIntoTheRootAndItsStatusTellsWhetherThePackageWentIn) {
    std::string damaged = package;
    size_t content = damaged.find("hhhh");
    ASSERT_NE(content, std::string::npos);
    // Offset 5000 lies well inside the 100001 bytes of file content, so every header stays valid
    // and only the digest can show the change.
    damaged[content + 5000] = 'x';
    struct Case {
        const char* what;
        std::string bytes;
        bool installed;
    };
    // Half of the package ends inside the file data, because that data makes up nearly all of it.
    const Case cases[] = {
        {"intact", package, true},
        {"digest mismatch", damaged, false},
        {"cut short", package.substr(0, package.size() / 2), false},
        {"empty stream", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path target = root / c.what;
        fs::create_directories(target);
        int status = install(target.c_str(), false, c.bytes);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.installed ? 0 : 1);
        fs::path file = target / "etc" / "hello";
        // A refused package must leave no file at all, not even a partly written one.
        EXPECT_EQ(fs::exists(file), c.installed);
        if (c.installed) {
            EXPECT_EQ(read_file(file), std::string(100000, 'h') + "\n");
        }
        // A new system's root keeps a record of what went into it.
        EXPECT_EQ(fs::exists(target / "var" / "pdb" / "hello" / "PKGINFO"), c.installed);
        // The slot must be free again after each stream, or the next start in this loop would be
        // refused.
        EXPECT_EQ(ChildStream::current_child, -1);
    }
    // Nothing was written outside the roots.
    EXPECT_FALSE(fs::exists(work / "etc"));
}

TEST_F(InstallerProcess, WithoutRootInstallsIntoTheRunningSystemFromItsTop) {
    // A helper process stands for the installation system: its root is the
    // temporary directory and its working directory lies below it.
    fs::create_directories(root / "elsewhere");
    // Text still buffered would be copied into the child and could be printed a second time from
    // there.
    fflush(stdout);
    pid_t helper = fork();
    if (helper == 0) {
        // The working directory is set after the chroot, so /elsewhere is looked up in the new
        // root. Exit code 2 keeps a failed preparation apart from a failed installation, which
        // gives 1.
        if (chroot(root.c_str()) != 0 || chdir("/elsewhere") != 0) _exit(2);
        _exit(install(nullptr, true, package) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::exists(root / "etc" / "hello"));
    // A file here would mean that the installer had resolved member paths from its working
    // directory instead of from the top.
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "etc"));
    // The running installation system keeps no package records.
    EXPECT_FALSE(fs::exists(root / "var" / "pdb"));
}

TEST_F(InstallerProcess, NoInstallerStartsWhileAnotherStreamIsOpen) {
    // cat reads until its input is closed, so its stream stays open for the whole test.
    FILE* open = ChildStream::open_writer("/bin/cat", ">null", nullptr);
    ASSERT_NE(open, nullptr);
    pid_t child = ChildStream::current_child;
    EXPECT_EQ(start_package_installer(root.c_str(), false), nullptr);
    // The refused start must not overwrite current_child, which still has to name the cat process
    // when its stream is closed.
    EXPECT_EQ(ChildStream::current_child, child);
    EXPECT_GE(fputs("still usable\n", open), 0);
    // fputs may only fill the buffer; the flush makes the bytes really go down the pipe.
    EXPECT_EQ(fflush(open), 0);
    EXPECT_EQ(ChildStream::close_and_wait(open), 0);
}

TEST_F(InstallerProcess, RootThatCannotBeEnteredInstallsNothing) {
    // Inside a helper rooted in the temporary directory, so that a package
    // wrongly installed into the running system lands there.
    fflush(stdout);
    pid_t helper = fork();
    if (helper == 0) {
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(2);
        int installer = install("/missing", false, package);
        // The code 100 stands for an installer that was killed or never started, apart from 0 for
        // installed, 1 for refused and 2 for a failed preparation.
        _exit(WIFEXITED(installer) ? WEXITSTATUS(installer) : 100);
    }
    int status = -1;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the child must report the failure: " << status;
    EXPECT_FALSE(fs::exists(root / "etc" / "hello"));
}

TEST_F(InstallerProcess, FinishingTellsWhetherThePackageWentInAndNamesAFailedOne) {
    std::string damaged = package;
    damaged[damaged.find("hhhh") + 5000] = 'x';
    struct Case {
        const char* what;
        std::string bytes;
        bool written;  // as the caller's copy loop reports it
        bool installed;
    };
    // The second package arrives whole and is refused by the child; in the third the caller itself
    // says that its copy failed. Either one alone must make the result false.
    const Case cases[] = {
        {"intact", package, true, true},
        {"refused by the library", damaged, true, false},
        {"caller's copy failed part way", package.substr(0, 8192), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path target = root / c.what;
        fs::create_directories(target);
        FILE* stream = start_package_installer(target.c_str(), false);
        ASSERT_NE(stream, nullptr);
        bool all = fwrite(c.bytes.data(), c.bytes.size(), 1, stream) == 1;
        // Even the damaged package can be written in full, since its digest comes after the data
        // and is judged last.
        EXPECT_TRUE(all);
        EXPECT_EQ(finish_package_installer(stream, c.written), c.installed);
        EXPECT_EQ(ChildStream::current_child, -1);
    }

    fflush(stdout);
    testing::internal::CaptureStdout();
    // The literal is split because a \x escape takes in all hex digits that follow, and 2 is one.
    // The control byte 0x9b must come out as a space, so that a package name cannot steer the
    // terminal.
    report_package_not_installed("bad\x9b" "2J-1.0");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nFATAL ERROR: Package bad 2J-1.0 not installed\n");
}

TEST_F(InstallerProcess, AfterTheOldConfigurationWasWrittenBackItsFilesStay) {
    for (bool written_back : {true, false}) {
        SCOPED_TRACE(written_back ? "written back" : "not written back");
        fs::path target = root / (written_back ? "kept" : "fresh");
        fs::create_directories(target / "orba" / "store");
        write_file(target / "orba" / "store" / "rc.conf", "hostname=operator\n");
        configuration_written_back = written_back;
        int status = install(target.c_str(), false, defaults);
        // The flag is a global read by later installations too, so it goes back to false before
        // any check.
        configuration_written_back = false;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(target / "orba" / "store" / "rc.conf"),
                  written_back ? "hostname=operator\n" : "hostname=default\n");
        EXPECT_EQ(read_file(target / "orba" / "store" / "extra.conf"), "extra\n");
        // The record lists the kept file as the package's all the same.
        std::string files = read_file(target / "var" / "pdb" / "defaults" / "files");
        EXPECT_NE(files.find("orba/store/rc.conf\n"), std::string::npos) << files;
    }
}

}  // namespace
