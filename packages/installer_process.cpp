#include "packages/installer_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <map>
#include <streambuf>
#include <string>

#include "base/sys.h"
#include "console/text_layout.h"
#include "disk/child_stream.h"
#include "disk/install_sequence.h"
#include "libinstall/repo.h"

namespace {

// Input stream buffer over descriptor 0, read in blocks.
class StdinBuffer : public std::streambuf {
protected:
    int_type underflow() override {
        ssize_t n = base::read_retry(0, block_, sizeof block_);
        if (n <= 0) return traits_type::eof();
        setg(block_, block_, block_ + n);
        return traits_type::to_int_type(block_[0]);
    }

private:
    char block_[4096];
};

}  // namespace

FILE* start_package_installer(const char* root, bool init_flag) {
    return ChildStream::open_function_writer(install_package_from_stdin, root, init_flag);
}

bool finish_package_installer(FILE* installer, bool written) {
    int status = ChildStream::close_and_wait(installer);
    return written && status == 0;
}

void report_package_not_installed(const std::string& name) {
    std::printf("\nFATAL ERROR: Package %s not installed\n", console_text(name).c_str());
}

int install_package_from_stdin(const char* root, bool init_flag) {
    // A root that cannot be entered would put the package into the running
    // system instead: refuse it.
    if (root != nullptr && chroot(root) != 0) {
        std::fprintf(stderr, "Couldn't enter %s: %s\n", root, std::strerror(errno));
        return 0;
    }
    // From "/" the working directory can name nothing outside the root.
    if (chdir("/") != 0) {
    }
    Repo& repo = Repo::getRepo();
    repo.init(init_flag);
    StdinBuffer buffer;
    std::istream in(&buffer);
    std::map<std::string, bool> installed;
    unsigned flags = Repo::kReplaceFiles | (configuration_written_back ? Repo::kKeepStore : 0u);
    return repo.installFrom(in, flags, installed);
}
