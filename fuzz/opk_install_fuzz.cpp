// The whole package stream installed into a fresh root that holds symbolic
// links pointing out of it: nothing outside the root changes, a refused
// package leaves the root exactly as it was, and an installed package's
// record lists only paths that are there, one per line.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libinstall/package_info.h"
#include "libinstall/package_install.h"

namespace {

namespace fs = std::filesystem;

struct Places {
    std::string root, outside;
};

// The outside world once, and a fresh root for each input.
Places const& places() {
    static Places const p = [] {
        Places made{fuzz::scratch() + "/root", fuzz::scratch() + "/outside"};
        fs::create_directories(made.outside + "/sub");
        fuzz::write_file(made.outside + "/secret", "outside\n");
        return made;
    }();
    return p;
}

void fresh_root(Places const& p) {
    fuzz::remove_tree(p.root);
    fs::create_directories(p.root + "/etc");
    fs::create_directories(p.root + "/var/pdb");
    fuzz::write_file(p.root + "/etc/keep", "kept\n");
    fs::create_symlink("../outside", p.root + "/escape");
    fs::create_symlink("../../outside/sub", p.root + "/etc/up");
    fs::create_symlink(p.outside, p.root + "/abs");
    fs::create_symlink(p.outside + "/secret", p.root + "/etc/secret");
    // Where a package's record would go: a link out, to tempt the record writer.
    fs::create_symlink(p.outside, p.root + "/var/pdb/demo");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Places const& p = places();
    fresh_root(p);
    std::string const outside_before = fuzz::describe_tree(p.outside);
    std::string const root_before = fuzz::describe_tree(p.root);

    std::istringstream in(fuzz::package_bytes(data, size));
    libinstall::InstallOptions options;
    options.root = p.root;
    PackageInfo info;
    bool installed;
    {
        fuzz::QuietStderr quiet;
        installed = libinstall::install_package(in, options, &info);
    }

    FUZZ_CHECK(fuzz::describe_tree(p.outside) == outside_before);
    if (!installed) {
        FUZZ_CHECK(fuzz::describe_tree(p.root) == root_before);
        return 0;
    }
    std::string files;
    {
        std::ifstream list(p.root + "/var/pdb/" + info.name + "/files");
        FUZZ_CHECK(list.good());
        for (std::string line; std::getline(list, line);) {
            FUZZ_CHECK(!line.empty());
            std::string rel = line.back() == '/' ? line.substr(0, line.size() - 1) : line;
            struct stat st;
            FUZZ_CHECK(::lstat((p.root + "/" + rel).c_str(), &st) == 0);
            FUZZ_CHECK((line.back() == '/') == S_ISDIR(st.st_mode));
        }
    }
    return 0;
}
