/*
 * Lists what is installed by opening the database directory below a root, sorting the names found
 * there and parsing one record for each. The first entry that cannot be read, parsed or matched to
 * its directory ends the call with false, so a true result means the whole database was
 * understood.
 */
#include "libinstall/installed_packages.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/package_stream.h"

namespace libinstall {

namespace {

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

// Reads a record's PKGINFO, which the installation took from a package and
// so holds at most kMaxPackageInfo bytes.
bool read_record(std::string const& path, std::string& text, std::string& why) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return fail(why, path + ": " + std::strerror(errno));
    // One byte more than the limit is asked for, so a record of exactly the limit passes while a
    // longer one fills the extra byte and is refused.
    text.assign(kMaxPackageInfo + 1, '\0');
    ssize_t n = base::read_full(fd.get(), text.data(), text.size());
    if (n < 0) return fail(why, path + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(n) > kMaxPackageInfo) return fail(why, path + ": too long for a package record");
    text.resize(static_cast<std::size_t>(n));
    return true;
}

}  // namespace

bool installed_packages(std::string const& root, std::vector<PackageInfo>& packages, std::string& why) {
    packages.clear();
    std::string database = root + "/var/pdb";
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(database.c_str()), ::closedir);
    if (!handle) {
        if (errno == ENOENT) return true;
        return fail(why, database + ": " + std::strerror(errno));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return fail(why, database + ": " + std::strerror(errno));
    std::sort(names.begin(), names.end());
    for (std::string const& name : names) {
        std::string path = database + "/" + name + "/PKGINFO", text;
        PackageInfo info;
        // A stray entry without a PKGINFO fails the whole call; packages then still holds the
        // records read before it.
        if (!read_record(path, text, why)) return false;
        if (!parse_package_info(text, info, why)) return fail(why, path + ": " + why);
        if (info.name != name) return fail(why, path + ": records package '" + info.name + "'");
        packages.push_back(std::move(info));
    }
    return true;
}

}  // namespace libinstall
