#include "libinstall/package_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/package_stream.h"

namespace libinstall {
namespace {

std::string parent_of(std::string const& rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::size_t depth_of(std::string const& rel) {
    return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

timespec time_of(TarEntry const& entry) {
    timespec t;
    t.tv_sec = static_cast<time_t>(entry.mtime);
    t.tv_nsec = static_cast<long>(entry.mtime_nsec);
    return t;
}

// One install transaction; rolls back in its destructor unless committed.
class Installation {
public:
    Installation(std::string const& root, bool replace, std::string const& keep_below);
    ~Installation();
    Installation(Installation const&) = delete;
    Installation& operator=(Installation const&) = delete;

    // Stages the package's current member (consuming its data).
    bool stage(PackageStream& package);
    // Stages a file of the package database with the given bytes.
    bool stage_record(std::string const& rel, std::string const& bytes, MemberCheck const& members);
    // Renames everything into place and sets the directories' attributes.
    bool commit();

    std::string const& error() const { return error_; }
    std::string const& installed_list() const { return list_; }

private:
    // A member written under its temporary name; both paths are made again
    // when needed, as a package may hold many members.
    struct Staged {
        std::string rel;
        std::uint32_t id;
        bool replaces;      // something is at rel in the target
        bool kept = false;  // and it has its second name
    };
    struct Directory {
        std::string rel;
        TarEntry attributes;
    };
    struct SavedTimes {
        timespec times[2];
    };

    std::string full(std::string const& rel) const { return rel.empty() ? root_ : prefix_ + rel; }
    bool fail(std::string why);
    bool fail_errno(std::string const& what, std::string const& rel);
    bool prepare_parents(std::string const& rel);
    // Whether the member may go to rel; replaces tells whether something is there.
    bool check_final(std::string const& rel, bool replace, bool& replaces);
    void touch(std::string const& dir_rel);
    // The temporary name number id gives in rel's directory.
    std::string temp_path(std::string const& rel, std::uint32_t id) const;
    // Where what a member replaces is kept while the package goes into place.
    std::string kept_path(Staged const& item) const { return temp_path(item.rel, item.id) + ".old"; }
    bool write_file(std::string const& temp, Staged const& item, PackageStream& package);
    // Undoes the moves of the first count staged members and drops every kept file.
    void put_back(std::size_t count);
    bool set_owner_mode_time(std::string const& path, TarEntry const& entry, bool symlink);
    void rollback();

    std::string root_;
    std::string prefix_;
    bool replace_;
    std::string keep_prefix_;  // "DIR/" of keep_existing_below, or empty
    bool as_root_;
    std::vector<Staged> staged_;
    std::vector<std::string> created_dirs_;
    std::unordered_set<std::string> created_set_;
    std::vector<Directory> directories_;
    std::unordered_set<std::string> known_dirs_;
    std::unordered_map<std::string, SavedTimes> touched_;
    std::unordered_map<std::string, std::uint32_t> id_of_;  // of each staged member
    std::string list_;
    std::string temp_stem_;
    std::uint32_t counter_ = 0;
    bool committed_ = false;
    std::string error_;
};

Installation::Installation(std::string const& root, bool replace, std::string const& keep_below)
    : root_(root.empty() ? "/" : root),
      replace_(replace),
      keep_prefix_(keep_below.empty() ? "" : keep_below + "/"),
      as_root_(geteuid() == 0) {
    prefix_ = root_.back() == '/' ? root_ : root_ + "/";
    known_dirs_.insert("");
    temp_stem_ = ".opk-" + std::to_string(getpid()) + "-";
}

Installation::~Installation() {
    if (!committed_) rollback();
}

bool Installation::fail(std::string why) {
    error_ = std::move(why);
    return false;
}

bool Installation::fail_errno(std::string const& what, std::string const& rel) {
    return fail(what + " " + rel + ": " + std::strerror(errno));
}

void Installation::touch(std::string const& dir_rel) {
    if (touched_.count(dir_rel)) return;
    if (created_set_.count(dir_rel)) return;
    struct stat st;
    if (::lstat(full(dir_rel).c_str(), &st) != 0) return;
    touched_[dir_rel] = SavedTimes{{st.st_atim, st.st_mtim}};
}

bool Installation::prepare_parents(std::string const& rel) {
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
        std::string dir = rel.substr(0, slash);
        if (known_dirs_.count(dir)) continue;
        struct stat st;
        std::string path = full(dir);
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                return fail(rel + " would be written through the symbolic link " + dir);
            }
            if (!S_ISDIR(st.st_mode)) return fail(rel + " lies below " + dir + ", which is not a directory");
        } else {
            if (errno != ENOENT) return fail_errno("cannot examine", dir);
            touch(parent_of(dir));
            if (::mkdir(path.c_str(), 0755) != 0) return fail_errno("cannot create directory", dir);
            created_dirs_.push_back(dir);
            created_set_.insert(dir);
        }
        known_dirs_.insert(dir);
    }
    return true;
}

bool Installation::check_final(std::string const& rel, bool replace, bool& replaces) {
    struct stat st;
    replaces = false;
    if (::lstat(full(rel).c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return fail_errno("cannot examine", rel);
    }
    replaces = true;
    if (S_ISDIR(st.st_mode)) return fail(rel + " would replace a directory");
    if (!replace) return fail(rel + " exists already");
    return true;
}

std::string Installation::temp_path(std::string const& rel, std::uint32_t id) const {
    std::string dir = parent_of(rel);
    return full(dir) + (dir.empty() && prefix_ == root_ ? "" : "/") + temp_stem_ + std::to_string(id);
}

bool Installation::set_owner_mode_time(std::string const& path, TarEntry const& entry, bool symlink) {
    int flags = symlink ? AT_SYMLINK_NOFOLLOW : 0;
    // The owner comes first: changing it clears set-user-ID bits.
    if (as_root_ && ::fchownat(AT_FDCWD, path.c_str(), entry.uid, entry.gid, flags) != 0) return false;
    if (!symlink && ::chmod(path.c_str(), entry.mode) != 0) return false;
    timespec times[2] = {time_of(entry), time_of(entry)};
    return ::utimensat(AT_FDCWD, path.c_str(), times, flags) == 0;
}

bool Installation::write_file(std::string const& temp, Staged const& item, PackageStream& package) {
    base::Fd fd(base::open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail_errno("cannot create", package.path());
    staged_.push_back(item);
    const char* data;
    for (ssize_t n; (n = package.data_piece(&data)) != 0;) {
        if (n < 0) return fail(package.error());
        if (!base::write_all(fd.get(), data, static_cast<std::size_t>(n))) {
            return fail_errno("cannot write", package.path());
        }
    }
    TarEntry const& entry = package.entry();
    if (as_root_ && ::fchown(fd.get(), entry.uid, entry.gid) != 0) {
        return fail_errno("cannot set the owner of", package.path());
    }
    if (::fchmod(fd.get(), entry.mode) != 0) return fail_errno("cannot set the mode of", package.path());
    timespec times[2] = {time_of(entry), time_of(entry)};
    if (::futimens(fd.get(), times) != 0) return fail_errno("cannot set the time of", package.path());
    if (::close(fd.release()) != 0) return fail_errno("cannot write", package.path());
    return true;
}

bool Installation::stage(PackageStream& package) {
    std::string const& rel = package.path();
    TarEntry const& entry = package.entry();
    if (!prepare_parents(rel)) return false;
    if (entry.type == TarType::directory) {
        list_ += rel + "/\n";
        directories_.push_back(Directory{rel, entry});
        if (known_dirs_.count(rel)) return true;
        struct stat st;
        if (::lstat(full(rel).c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return fail("directory " + rel + " is a symbolic link in the target");
            if (!S_ISDIR(st.st_mode)) return fail("directory " + rel + " would replace a file");
        } else {
            if (errno != ENOENT) return fail_errno("cannot examine", rel);
            touch(parent_of(rel));
            if (::mkdir(full(rel).c_str(), 0700) != 0) return fail_errno("cannot create directory", rel);
            created_dirs_.push_back(rel);
            created_set_.insert(rel);
        }
        known_dirs_.insert(rel);
        return true;
    }

    bool keep = !keep_prefix_.empty() && rel.compare(0, keep_prefix_.size(), keep_prefix_) == 0;
    bool replaces;
    if (!check_final(rel, replace_ || keep, replaces)) return false;
    list_ += rel + "\n";
    // The file in the target stays; the stream skips the member's data.
    if (replaces && keep) return true;
    touch(parent_of(rel));
    std::uint32_t id = counter_++;
    std::string temp = temp_path(rel, id);
    id_of_[rel] = id;
    if (entry.type == TarType::regular) return write_file(temp, Staged{rel, id, replaces}, package);

    bool made = false;
    switch (entry.type) {
    case TarType::symlink:
        made = ::symlink(entry.link.c_str(), temp.c_str()) == 0;
        break;
    case TarType::hardlink: {
        // A target that was kept in place is linked where it stands.
        auto target = id_of_.find(package.link_path());
        std::string source = target != id_of_.end() ? temp_path(package.link_path(), target->second)
                                                    : full(package.link_path());
        made = ::link(source.c_str(), temp.c_str()) == 0;
        break;
    }
    case TarType::chardev:
    case TarType::blockdev:
    case TarType::fifo: {
        mode_t kind = entry.type == TarType::chardev  ? S_IFCHR
                      : entry.type == TarType::blockdev ? S_IFBLK
                                                        : S_IFIFO;
        dev_t dev = kind == S_IFIFO ? 0 : makedev(entry.devmajor, entry.devminor);
        made = ::mknod(temp.c_str(), kind | 0600, dev) == 0;
        break;
    }
    default:
        break;
    }
    if (!made) return fail_errno("cannot create", rel);
    staged_.push_back(Staged{rel, id, replaces});
    // A hard link shares its target's owner, mode and time.
    if (entry.type != TarType::hardlink &&
        !set_owner_mode_time(temp, entry, entry.type == TarType::symlink)) {
        return fail_errno("cannot set the attributes of", rel);
    }
    return true;
}

bool Installation::stage_record(std::string const& rel, std::string const& bytes,
                                MemberCheck const& members) {
    for (std::string dir = parent_of(rel); !dir.empty(); dir = parent_of(dir)) {
        MemberCheck::Kind const* kind = members.find(dir);
        if (kind && (*kind == MemberCheck::Kind::symlink || *kind == MemberCheck::Kind::other)) {
            return fail("the package replaces " + dir + ", where its record belongs");
        }
    }
    if (members.find(rel)) return fail("the package writes its own record " + rel);
    // The record of an earlier installation is replaced, whatever the flag.
    bool replaces;
    if (!prepare_parents(rel) || !check_final(rel, true, replaces)) return false;
    touch(parent_of(rel));
    std::uint32_t id = counter_++;
    std::string temp = temp_path(rel, id);
    base::Fd fd(base::open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail_errno("cannot create", rel);
    staged_.push_back(Staged{rel, id, replaces});
    if (!base::write_all(fd.get(), bytes.data(), bytes.size()) || ::close(fd.release()) != 0) {
        return fail_errno("cannot write", rel);
    }
    return true;
}

bool Installation::commit() {
    // A second name for each replaced file first, so that a move that fails
    // (a directory that cannot grow on a full disk) can be undone.
    for (Staged& item : staged_) {
        if (!item.replaces) continue;
        if (::link(full(item.rel).c_str(), kept_path(item).c_str()) == 0) {
            item.kept = true;
            continue;
        }
        if (errno == ENOENT) {
            item.replaces = false;  // gone since it was examined
            continue;
        }
        // A file system without hard links: that file cannot come back.
        if (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP) continue;
        int why = errno;
        put_back(0);
        errno = why;
        return fail_errno("cannot keep the earlier", item.rel);
    }
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        Staged const& item = staged_[i];
        if (::rename(temp_path(item.rel, item.id).c_str(), full(item.rel).c_str()) != 0) {
            int why = errno;
            put_back(i);
            errno = why;
            return fail_errno("cannot move into place", item.rel);
        }
    }
    committed_ = true;
    for (Staged const& item : staged_) {
        if (item.kept) ::unlink(kept_path(item).c_str());
    }
    // Deepest first, so that setting a directory's time is the last change in it.
    std::stable_sort(directories_.begin(), directories_.end(),
                     [](Directory const& a, Directory const& b) { return depth_of(a.rel) > depth_of(b.rel); });
    for (Directory const& dir : directories_) {
        if (!set_owner_mode_time(full(dir.rel), dir.attributes, false)) {
            return fail_errno("cannot set the attributes of", dir.rel);
        }
    }
    return true;
}

void Installation::put_back(std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
        Staged const& item = staged_[i];
        if (item.kept) {
            ::rename(kept_path(item).c_str(), full(item.rel).c_str());
        } else if (!item.replaces) {
            ::unlink(full(item.rel).c_str());
        }
    }
    for (std::size_t i = count; i < staged_.size(); ++i) {
        if (staged_[i].kept) ::unlink(kept_path(staged_[i]).c_str());
    }
}

void Installation::rollback() {
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) ::unlink(temp_path(it->rel, it->id).c_str());
    for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) ::rmdir(full(*it).c_str());
    for (auto const& [dir, saved] : touched_) {
        ::utimensat(AT_FDCWD, full(dir).c_str(), saved.times, AT_SYMLINK_NOFOLLOW);
    }
}

void report(PackageInfo const& info, std::string const& source, std::string const& why) {
    std::string name = !info.name.empty() ? info.getFullName()
                       : source.empty()   ? std::string("(unnamed)")
                                          : "from " + source;
    std::fprintf(stderr, "Package %s not installed: %s\n", name.c_str(), why.c_str());
}

}  // namespace

bool install_package(std::istream& in, InstallOptions const& options, PackageInfo* installed) {
    PackageStream package(in);
    if (!package.read_info()) {
        report(PackageInfo(), options.source, package.error());
        return false;
    }
    if (installed) *installed = package.info();
    struct stat st;
    std::string root = options.root.empty() ? "/" : options.root;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        report(package.info(), options.source, "the target " + root + " is not a directory");
        return false;
    }
    Installation installation(options.root, options.replace, options.keep_existing_below);
    int got;
    while ((got = package.next()) > 0) {
        if (!installation.stage(package)) {
            report(package.info(), options.source, installation.error());
            return false;
        }
    }
    if (got < 0) {
        report(package.info(), options.source, package.error());
        return false;
    }
    if (options.record) {
        std::string dir = "var/pdb/" + package.info().name + "/";
        if (!installation.stage_record(dir + "PKGINFO", package.info_text(), package.members()) ||
            !installation.stage_record(dir + "files", installation.installed_list(), package.members())) {
            report(package.info(), options.source, installation.error());
            return false;
        }
    }
    if (!installation.commit()) {
        report(package.info(), options.source, installation.error());
        return false;
    }
    return true;
}

}  // namespace libinstall
