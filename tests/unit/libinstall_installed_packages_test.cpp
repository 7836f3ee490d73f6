// The list of installed packages read back from the records that an
// installation leaves in var/pdb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libinstall/installed_packages.h"
#include "libinstall/package_builder.h"
#include "libinstall/package_install.h"

namespace fs = std::filesystem;
using namespace libinstall;

namespace {

// Creates missing parent directories first, since opening the stream would not. The temporary
// stream closes at the end of the statement, so the text is on disk when the function returns, and
// an existing file is replaced.
void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class InstalledPackages : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() / ("libinstall_installed_packages_test." + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "root");
    }
    void TearDown() override { fs::remove_all(work); }

    // Builds a small package from a fresh PKGINFO and one file, then installs it into the test's
    // root. Installing a name again rewrites its PKGINFO, which is how "system" goes from 1.0 to
    // 1.1. A failed ASSERT leaves only this helper; the calling test runs on.
    void install(std::string const& name, std::string const& version) {
        fs::path source = work / ("src-" + name);
        write_file(source / "PKGINFO", "name: " + name + "\nversion: " + version + "\ndepends: system\n");
        write_file(source / "etc" / name, "x\n");
        std::string why, package = (work / (name + ".opk")).string();
        ASSERT_TRUE(build_package(source.string(), package, {}, why)) << why;
        std::ifstream in(package, std::ios::binary);
        InstallOptions options;
        options.root = (work / "root").string();
        ASSERT_TRUE(install_package(in, options, nullptr));
    }

    // Gives one "name version" line per package, or the failure reason when expect_ok is false, so
    // a test can compare either as a string.
    std::string list(bool expect_ok = true) {
        std::vector<PackageInfo> packages;
        std::string why, text;
        EXPECT_EQ(installed_packages((work / "root").string(), packages, why), expect_ok) << why;
        for (PackageInfo const& p : packages) text += p.name + " " + p.version + "\n";
        return expect_ok ? text : why;
    }

    fs::path work;
};

TEST_F(InstalledPackages, ListsWhatWasInstalledByNameWithTheLatestVersion) {
    EXPECT_EQ(list(), "");  // no database yet
    install("system", "1.0");
    install("dhcp", "2.3-rc1");
    install("system", "1.1");
    // "dhcp" comes first although it was installed second, and the upgraded "system" appears once.
    EXPECT_EQ(list(), "dhcp 2.3-rc1\nsystem 1.1\n");
}

TEST_F(InstalledPackages, DamagedRecordsAreReportedNotSkipped) {
    install("system", "1.0");
    struct Case {
        const char* what;
        const char* pkginfo;
        const char* reason;
    } const cases[] = {
        {"another package's record", "name: ssh\nversion: 1.0\n", "records package 'ssh'"},
        {"no version", "name: system\n", "PKGINFO has no version"},
    };
    for (Case const& c : cases) {
        // Overwrites the record left by the real installation, so each case differs from a good
        // one only in PKGINFO.
        write_file(work / "root/var/pdb/system/PKGINFO", c.pkginfo);
        EXPECT_NE(list(false).find(c.reason), std::string::npos) << c.what << ": " << list(false);
    }
    // The package's directory stays behind without its PKGINFO, which must count as an error and
    // not as a package that isn't installed.
    fs::remove(work / "root/var/pdb/system/PKGINFO");
    EXPECT_NE(list(false).find("system/PKGINFO"), std::string::npos);
}

}  // namespace
