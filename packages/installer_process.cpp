#include "packages/installer_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <map>
#include <string>

#include "base/sys.h"
#include "console/text_layout.h"
#include "disk/child_stream.h"
#include "disk/install_sequence.h"
#include "libinstall/fd_stream.h"
#include "libinstall/repo.h"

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
    // Large reads of the library go straight from the pipe into its memory.
    libinstall::FdInputStream in(0);
    std::map<std::string, bool> installed;
    unsigned flags = Repo::kReplaceFiles | (configuration_written_back ? Repo::kKeepStore : 0u);
    return repo.installFrom(in, flags, installed);
}
