/*
 * Reduces both kinds of source to one case, a directory holding .opk files. A directory is used in
 * place; a file or block device must pass the boot sector check, then a trial copy of the two
 * marker files, before mcopy brings its packages into scratch. Listing, filtering and sorting are
 * the same from there on. The packages themselves are not opened here.
 */
#include "upgrade/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/sys.h"
#include "upgrade/captured_run.h"

namespace upgrade {

namespace {

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

// The names of dir's regular files that end in ".opk", sorted.
bool package_names(std::string const& dir, std::vector<std::string>& names, std::string& why) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return fail(why, dir + ": " + std::strerror(errno));
    errno = 0;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        struct stat st;
        // The length test keeps out a file named just ".opk". Since stat follows links, a symbolic
        // link to a regular file counts as one.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".opk") == 0 &&
            ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    if (errno != 0) return fail(why, dir + ": " + std::strerror(errno));
    // readdir promises no order; sorting gives the same list on each run for the same names.
    std::sort(names.begin(), names.end());
    return true;
}

// Runs mcopy on image, copying sources to target; false with what it said.
bool run_mcopy(VfatTools const& tools, std::string const& image, std::vector<std::string> const& sources,
               std::string const& target, std::string const& scratch, std::string& why) {
    // With -n mcopy overwrites existing files without asking, as nobody is there to answer; -i
    // makes "::" in the other arguments mean this image.
    std::vector<std::string> args{tools.mcopy, "-n", "-i", image};
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back(target);
    std::string text;
    int status = run_captured(args, scratch, text);
    return status == 0 || fail(why, run_failure(args, status, text));
}

}  // namespace

bool is_vfat_image(std::string const& path, std::string& why) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(why, path + ": " + std::strerror(errno));
    unsigned char sector[512];
    ssize_t n = base::read_full(fd.get(), sector, sizeof sector);
    if (n < 0) return fail(why, path + ": " + std::strerror(errno));
    // The length is tested first because a shorter file leaves the rest of sector unset. "FAT1"
    // matches both FAT12 and FAT16, whose type name lies at 0x36; FAT32 has its own at 0x52.
    bool fat = n == 512 && sector[510] == 0x55 && sector[511] == 0xaa &&
               (std::memcmp(sector + 0x36, "FAT1", 4) == 0 || std::memcmp(sector + 0x52, "FAT32", 5) == 0);
    return fat || fail(why, path + " is neither a package directory nor a staging image (no vfat file system at its start)");
}

bool source_packages(std::string const& source, std::string const& scratch, VfatTools const& tools,
                     std::vector<std::string>& files, std::string& why) {
    files.clear();
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return fail(why, source + ": " + std::strerror(errno));
    std::string dir = source;
    if (S_ISDIR(st.st_mode)) {
        // taken as it is
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (!is_vfat_image(source, why)) return false;
        // MTOOLS_SKIP_CHECK: the image's geometry is a file's, not a floppy's.
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
        std::string marks = scratch + "/.marks";
        // mkdir also fails when the directory exists, so scratch must not hold a .marks already.
        if (::mkdir(marks.c_str(), 0700) != 0) return fail(why, marks + ": " + std::strerror(errno));
        // The copy is only a probe: a missing marker makes mcopy fail, and what was copied is
        // deleted unread.
        bool staging = run_mcopy(tools, source, {"::/mbr", "::/autorun.scr"}, marks, scratch, why);
        ::unlink((marks + "/mbr").c_str());
        ::unlink((marks + "/autorun.scr").c_str());
        ::rmdir(marks.c_str());
        // The new text is put together before fail replaces why, so mcopy's own message is kept at
        // its end.
        if (!staging) return fail(why, source + " is a vfat image but no staging image (no mbr and autorun.scr): " + why);
        // mcopy expands the pattern itself, against the root directory of the image.
        if (!run_mcopy(tools, source, {"::/*.opk"}, scratch, scratch, why)) {
            return fail(why, source + ": the packages cannot be copied out: " + why);
        }
        dir = scratch;
    } else {
        return fail(why, source + " is neither a package directory nor a staging image");
    }
    std::vector<std::string> names;
    if (!package_names(dir, names, why)) return false;
    if (names.empty()) return fail(why, source + " holds no package (.opk file)");
    for (std::string const& name : names) files.push_back(dir + "/" + name);
    return true;
}

}  // namespace upgrade
