/*
 * Reads a package file from start to end and keeps its metadata only when the stream accepts all
 * of it. readFrom first clears the earlier result and notes the file's own name, which getFullName
 * falls back on while the package name is empty.
 */
#include "libinstall/package_info.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/fd_stream.h"
#include "libinstall/package_stream.h"

std::string PackageInfo::getFullName() const {
    if (name.empty()) return unread_name_;
    return name + "-" + version;
}

bool PackageInfo::requiresPackage(PackageInfo const& other) const {
    for (PackageDep const& dep : dependencies) {
        if (dep.name == other.name) return true;
    }
    return false;
}

bool PackageFile::readFrom(std::string const& file_path) {
    static_cast<PackageInfo&>(*this) = PackageInfo();
    path.clear();
    read_error_.clear();
    std::size_t slash = file_path.rfind('/');
    unread_name_ = slash == std::string::npos ? file_path : file_path.substr(slash + 1);

    base::Fd fd(base::open_retry(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        read_error_ = std::strerror(errno);
        return false;
    }
    libinstall::FdInputStream in(fd.get());
    libinstall::PackageStream package(in);
    if (!package.read_info()) {
        read_error_ = package.error();
        return false;
    }
    int got;
    // The members are passed over; the loop runs the stream to its end so that its checks come
    // before anything is accepted.
    while ((got = package.next()) > 0) {
    }
    if (got < 0) {
        read_error_ = package.error();
        return false;
    }
    // The assignment below replaces the whole base part, unread_name_ included, so the file's name
    // is carried across it.
    std::string kept_name = unread_name_;
    static_cast<PackageInfo&>(*this) = package.info();
    unread_name_ = kept_name;
    path = file_path;
    return true;
}
