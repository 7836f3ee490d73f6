// The load check made before a disk is erased (PackageFile::readFrom, as
// "opk verify" uses it) against the installation of the same bytes into an
// empty root: they agree on every input, and an accepted package's metadata
// is the one installed.
#include <filesystem>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libinstall/package_info.h"
#include "libinstall/package_install.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string const file = fuzz::scratch() + "/package.opk";
    static std::string const root = fuzz::scratch() + "/root";
    std::string bytes = fuzz::package_bytes(data, size);
    FUZZ_CHECK(fuzz::write_file(file, bytes));
    fuzz::remove_tree(root);
    fs::create_directories(root);

    PackageFile package;
    bool loaded = package.readFrom(file);
    std::istringstream in(bytes);
    libinstall::InstallOptions options;
    options.root = root;
    PackageInfo installed_info;
    bool installed;
    {
        fuzz::QuietStderr quiet;
        installed = libinstall::install_package(in, options, &installed_info);
    }
    FUZZ_CHECK(loaded == installed);
    if (loaded) {
        FUZZ_CHECK(package.getFullName() == installed_info.getFullName());
        FUZZ_CHECK(package.description == installed_info.description);
        FUZZ_CHECK(package.dependencies.size() == installed_info.dependencies.size());
        FUZZ_CHECK(package.path == file);
    } else {
        FUZZ_CHECK(!package.readError().empty());
        FUZZ_CHECK(package.name.empty() && package.getFullName() == "package.opk");
    }
    return 0;
}
