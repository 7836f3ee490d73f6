/*
 * Turns a directory tree into one archive: build_package opens a temporary file, write_package
 * fills it and a rename publishes it. write_package validates PKGINFO, has walk gather the other
 * paths, sorts them and makes one member of each, with copy_file streaming the contents of regular
 * files. The tree is gone through twice, once for the paths and again for the members, so a path
 * that disappears in between fails the build.
 */
#include "libinstall/package_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/package_stream.h"
#include "libinstall/tar_writer.h"

namespace libinstall {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

bool fail_errno(std::string& why, std::string const& what, std::string const& path) {
    return fail(why, what + " " + path + ": " + std::strerror(errno));
}

// Collects every path below dir (relative to the source root) in rel_paths,
// leaving out the file being written (out), which may lie in the tree.
bool walk(std::string const& root, std::string const& rel, struct stat const& out,
          std::vector<std::string>& rel_paths, std::string& why) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return fail_errno(why, "cannot read directory", path);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* item = ::readdir(dir.get())) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) return fail_errno(why, "cannot read directory", path);
    // Closed before the recursion, so a deep tree does not hold one descriptor open for each
    // level.
    dir.reset();
    for (std::string const& name : names) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        // Only the top level is special: PKGINFO is left out because write_package adds it first,
        // and a PKGSUM would clash with the one made at the end. Deeper files with these names are
        // packaged like others.
        if (rel.empty() && (name == "PKGINFO" || name == "PKGSUM")) {
            if (name == "PKGSUM") return fail(why, "the source tree holds a PKGSUM file");
            continue;
        }
        struct stat st;
        if (::lstat((root + "/" + child).c_str(), &st) != 0) return fail_errno(why, "cannot examine", child);
        // Device and inode identify the output under whatever path the walk meets it.
        if (st.st_dev == out.st_dev && st.st_ino == out.st_ino) continue;
        rel_paths.push_back(child);
        if (S_ISDIR(st.st_mode) && !walk(root, child, out, rel_paths, why)) return false;
    }
    return true;
}

// Fills what the kinds of member share; type, size and link are left to the caller. The mask keeps
// the permission, set-ID and sticky bits and drops the file type, so 0100755 becomes 0755.
TarEntry entry_from(struct stat const& st, std::string const& rel, BuildOptions const& options) {
    TarEntry entry;
    entry.path = rel;
    entry.mode = st.st_mode & 07777;
    entry.uid = options.uid.value_or(st.st_uid);
    entry.gid = options.gid.value_or(st.st_gid);
    entry.mtime = options.mtime.value_or(st.st_mtim.tv_sec);
    return entry;
}

// The header already written promised size bytes, so exactly that many must follow. With a size of
// 10, reads of 8 and 4 bytes fail at the second, since 12 exceeds 10, before its data is added; a
// file that ends after 8 fails the check below the loop.
bool copy_file(TarWriter& tar, std::string const& path, std::uint64_t size, std::string& why) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return fail_errno(why, "cannot open", path);
    std::vector<char> buffer(1 << 20);
    std::uint64_t done = 0;
    for (;;) {
        ssize_t n = base::read_retry(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return fail_errno(why, "cannot read", path);
        if (n == 0) break;
        if (done + static_cast<std::uint64_t>(n) > size) return fail(why, path + " grew while it was read");
        if (!tar.add_data(buffer.data(), static_cast<std::size_t>(n))) return fail(why, tar.error());
        done += static_cast<std::uint64_t>(n);
    }
    if (done != size) return fail(why, path + " shrank while it was read");
    return tar.end_data() || fail(why, tar.error());
}

bool write_package(int fd, std::string const& source_dir, BuildOptions const& options, std::string& why) {
    std::string info_path = source_dir + "/PKGINFO";
    struct stat info_st;
    // stat and the open below both follow links, so PKGINFO may be a symbolic link to a regular
    // file; the contents are packaged, not the link.
    if (::stat(info_path.c_str(), &info_st) != 0) return fail_errno(why, "cannot read", info_path);
    if (!S_ISREG(info_st.st_mode) || info_st.st_size > static_cast<off_t>(kMaxPackageInfo)) {
        return fail(why, info_path + " is not a file of at most 64 KiB");
    }
    std::string info_text(static_cast<std::size_t>(info_st.st_size), '\0');
    {
        base::Fd info_fd(base::open_retry(info_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!info_fd.valid() ||
            base::read_full(info_fd.get(), info_text.data(), info_text.size()) != info_st.st_size) {
            return fail_errno(why, "cannot read", info_path);
        }
    }
    PackageInfo info;
    std::string bad;
    if (!parse_package_info(info_text, info, bad)) return fail(why, info_path + ": " + bad);

    struct stat out_st;
    if (::fstat(fd, &out_st) != 0) return fail_errno(why, "cannot examine", "the output");
    std::vector<std::string> paths;
    if (!walk(source_dir, "", out_st, paths, why)) return false;
    // Sorting puts a directory before everything in it, as a is a prefix of a/b, though a-b comes
    // between the two. It also makes the member order independent of the order readdir gives.
    std::sort(paths.begin(), paths.end());

    TarWriter tar(fd);
    TarEntry info_entry = entry_from(info_st, "PKGINFO", options);
    if (!tar.add_file(info_entry, info_text)) return fail(why, tar.error());

    // Inode numbers repeat between file systems, so the device is part of the key. The value is
    // the path already written in full, which later links name.
    std::map<std::pair<dev_t, ino_t>, std::string> first_path;
    for (std::string const& rel : paths) {
        std::string path = source_dir + "/" + rel;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return fail_errno(why, "cannot examine", path);
        TarEntry entry = entry_from(st, rel, options);
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
            auto [it, fresh] = first_path.try_emplace({st.st_dev, st.st_ino}, rel);
            if (!fresh) {
                entry.type = TarType::hardlink;
                entry.link = it->second;
                if (!tar.add_header(entry)) return fail(why, tar.error());
                continue;
            }
        }
        if (S_ISREG(st.st_mode)) {
            entry.size = static_cast<std::uint64_t>(st.st_size);
            if (!tar.add_header(entry)) return fail(why, tar.error());
            if (!copy_file(tar, path, entry.size, why)) return false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            entry.type = TarType::directory;
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = TarType::symlink;
            // The extra byte shows a target that grew after lstat: for a size of 5 the buffer
            // holds 6, so a result of 5 is whole and one of 6 may be cut short.
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail_errno(why, "cannot read link", path);
            target.resize(static_cast<std::size_t>(n));
            entry.link = target;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            entry.type = S_ISCHR(st.st_mode) ? TarType::chardev : TarType::blockdev;
            entry.devmajor = major(st.st_rdev);
            entry.devminor = minor(st.st_rdev);
        } else if (S_ISFIFO(st.st_mode)) {
            entry.type = TarType::fifo;
        } else {
            return fail(why, "cannot package the socket " + path);
        }
        if (!tar.add_header(entry)) return fail(why, tar.error());
    }

    // Taken before PKGSUM is added, since the sum cannot cover itself.
    std::string sum = "sha256 " + to_hex(tar.digest().digest()) + "\n";
    TarEntry sum_entry = info_entry;
    sum_entry.path = "PKGSUM";
    sum_entry.mode = 0644;
    if (!tar.add_file(sum_entry, sum) || !tar.finish()) return fail(why, tar.error());
    return true;
}

}  // namespace

bool build_package(std::string const& source_dir, std::string const& out_path, BuildOptions const& options,
                   std::string& why) {
    // Lies beside the final path, so that the rename stays within one directory and replaces an
    // earlier package in one step.
    std::string temp = out_path + ".part";
    base::Fd fd(base::open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail_errno(why, "cannot create", temp);
    bool ok = write_package(fd.get(), source_dir, options, why);
    // Some write errors only appear at close. release keeps the destructor from closing the
    // descriptor again, and an earlier failure keeps its own message.
    if (::close(fd.release()) != 0 && ok) ok = fail_errno(why, "cannot write", out_path);
    if (ok && ::rename(temp.c_str(), out_path.c_str()) != 0) ok = fail_errno(why, "cannot create", out_path);
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace libinstall
