#include "libinstall/package_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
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

std::size_t depth_of(std::string_view rel) {
    return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

// What a member's header sets on the file made for it besides its contents.
struct Attributes {
    std::uint32_t mode, uid, gid, mtime_nsec;
    std::int64_t mtime;

    static Attributes of(TarEntry const& entry) {
        return Attributes{entry.mode, entry.uid, entry.gid, entry.mtime_nsec, entry.mtime};
    }
    timespec time() const {
        timespec t;
        t.tv_sec = static_cast<time_t>(mtime);
        t.tv_nsec = static_cast<long>(mtime_nsec);
        return t;
    }
};

// Removes the entries of the directory at path (not following links),
// subdirectories with everything in them; false when path is no directory
// (then it is removed itself) or nothing could be removed.
bool remove_entries(std::string const& path) {
    base::Fd dir(base::open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        ::unlink(path.c_str());
        return false;
    }
    DIR* listing = ::fdopendir(dir.get());
    if (!listing) return false;
    (void)dir.release();
    bool removed = false;
    std::vector<std::string> subdirectories;
    while (dirent const* item = ::readdir(listing)) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(::dirfd(listing), name.c_str(), 0) == 0) {
            removed = true;
        } else if (errno == EISDIR) {
            subdirectories.push_back(path + "/" + name);
        }
    }
    ::closedir(listing);
    for (std::string const& sub : subdirectories) {
        remove_entries(sub);
        removed = ::rmdir(sub.c_str()) == 0 || removed;
    }
    return removed;
}

// Removes the tree at path, deepest first; for trees the transaction made
// itself. Another pass follows while one removed something and left the
// directory not empty (a listing need not show entries removed during it).
void remove_tree(std::string const& path) {
    while (remove_entries(path) && ::rmdir(path.c_str()) != 0 && errno == ENOTEMPTY) {
    }
    ::rmdir(path.c_str());
}

// One install transaction; rolls back in its destructor unless committed.
//
// A directory that is not in the target yet starts a new subtree: it is
// made under a temporary name beside its final place, everything of the
// package below it is written there under its final name, and the commit
// moves the whole subtree into place with one rename. Members that go into
// directories already in the target are written under temporary names of
// their own and renamed one by one.
class Installation {
public:
    // members is the package's, whose paths the transaction refers to; it
    // outlives the transaction.
    Installation(std::string const& root, bool replace, std::string const& keep_below, MemberCheck const& members);
    ~Installation();
    Installation(Installation const&) = delete;
    Installation& operator=(Installation const&) = delete;

    // Stages the package's current member (consuming its data).
    bool stage(PackageStream& package);
    // Stages a file of the package database with the given bytes.
    bool stage_record(std::string const& rel, std::string_view bytes);
    // Stages a file of the package database listing the members staged so
    // far, one path a line, directories ending in '/'.
    bool stage_list(std::string const& rel);
    // Renames everything into place and sets the directories' attributes.
    bool commit();

    std::string const& error() const { return error_; }

private:
    // A member (or a file of the record) written under its temporary name;
    // its paths are made again when needed, as a package may hold many
    // members: the member check holds a member's path, record_paths_ a
    // record's.
    struct Staged {
        MemberCheck::Id member;  // the index in record_paths_ for a record
        std::uint32_t id;
        bool replaces;       // something is at its path in the target
        bool kept = false;   // and it has its second name
        bool record = false;
    };
    struct Directory {
        MemberCheck::Id member;
        std::uint32_t depth;
        Attributes attributes;
    };
    struct SavedTimes {
        timespec times[2];
    };
    // A new directory made under a temporary name in an existing one.
    struct Subtree {
        std::string rel;
        std::uint32_t id;
        bool moved = false;  // it has its final name
    };
    // Of a directory the transaction knows: the subtree it lies in (its
    // index), or kExisting for one that was in the target.
    static constexpr int kExisting = -1;

    std::string full(std::string const& rel) const { return rel.empty() ? root_ : prefix_ + rel; }
    std::string rel_of(Staged const& item) const {
        return item.record ? record_paths_[item.member] : std::string(members_.path(item.member));
    }
    bool fail(std::string why);
    bool fail_errno(std::string const& what, std::string const& rel);
    bool prepare_parents(std::string const& rel);
    // Makes the directory rel, whose parent is known, where it belongs now;
    // mode as for mkdir.
    bool make_directory(std::string const& rel, mode_t mode);
    // The subtree of the known directory dir (kExisting for none).
    int subtree_of(std::string const& dir) const { return dirs_.at(dir); }
    // Where the member at rel is written now: below its new subtree, or
    // under its temporary name.
    std::string current_path(std::string const& rel) const;
    // Whether the member may go to rel; replaces tells whether something is there.
    bool check_final(std::string const& rel, bool replace, bool& replaces);
    void touch(std::string const& dir_rel);
    // The temporary name number id gives in rel's directory.
    std::string temp_path(std::string const& rel, std::uint32_t id) const;
    // Where what a member replaces is kept while the package goes into place.
    std::string kept_path(Staged const& item) const { return temp_path(rel_of(item), item.id) + ".old"; }
    // Writes the current member's file at path; item (when not null) is
    // recorded as staged once the file exists.
    bool write_file(std::string const& path, Staged const* item, PackageStream& package);
    // Undoes the moves of the first count staged members and of every moved
    // subtree, and drops every kept file.
    void put_back(std::size_t count);
    bool set_owner_mode_time(std::string const& path, Attributes const& attributes, bool symlink);
    // Stages a file of the package database whose bytes write puts into the
    // descriptor it is given.
    bool stage_record_file(std::string const& rel, std::function<bool(int)> const& write);
    void rollback();

    std::string root_;
    std::string prefix_;
    bool replace_;
    std::string keep_prefix_;  // "DIR/" of keep_existing_below, or empty
    bool as_root_;
    MemberCheck const& members_;
    // Members first, in the package's order and so in the order of their
    // ids (a member other than a directory is new to the check when it
    // comes, and ids grow as paths are added), then the records.
    std::vector<Staged> staged_;
    std::vector<std::string> record_paths_;
    std::vector<Subtree> subtrees_;
    std::vector<Directory> directories_;
    std::unordered_map<std::string, int> dirs_;
    std::unordered_map<std::string, SavedTimes> touched_;
    // The members staged, in their order; their paths are the member
    // check's, held there once for both.
    std::vector<MemberCheck::Id> listed_;
    std::string temp_stem_;
    std::uint32_t counter_ = 0;
    bool committed_ = false;
    std::string error_;
};

Installation::Installation(std::string const& root, bool replace, std::string const& keep_below,
                           MemberCheck const& members)
    : root_(root.empty() ? "/" : root),
      replace_(replace),
      keep_prefix_(keep_below.empty() ? "" : keep_below + "/"),
      as_root_(geteuid() == 0),
      members_(members) {
    prefix_ = root_.back() == '/' ? root_ : root_ + "/";
    dirs_.emplace("", kExisting);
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
    struct stat st;
    if (::lstat(full(dir_rel).c_str(), &st) != 0) return;
    touched_[dir_rel] = SavedTimes{{st.st_atim, st.st_mtim}};
}

bool Installation::prepare_parents(std::string const& rel) {
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
        std::string dir = rel.substr(0, slash);
        if (dirs_.count(dir)) continue;
        if (!make_directory(dir, 0755)) return false;
    }
    return true;
}

bool Installation::make_directory(std::string const& rel, mode_t mode) {
    std::string parent = parent_of(rel);
    int subtree = subtree_of(parent);
    if (subtree != kExisting) {
        // Nothing else is below a directory of ours.
        if (::mkdir(current_path(rel).c_str(), mode) != 0) return fail_errno("cannot create directory", rel);
        dirs_.emplace(rel, subtree);
        return true;
    }
    struct stat st;
    if (::lstat(full(rel).c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(rel + " is a symbolic link in the target");
        if (!S_ISDIR(st.st_mode)) return fail(rel + " is a file in the target");
        dirs_.emplace(rel, kExisting);
        return true;
    }
    if (errno != ENOENT) return fail_errno("cannot examine", rel);
    touch(parent);
    std::uint32_t id = counter_++;
    if (::mkdir(temp_path(rel, id).c_str(), mode) != 0) return fail_errno("cannot create directory", rel);
    subtrees_.push_back(Subtree{rel, id});
    dirs_.emplace(rel, static_cast<int>(subtrees_.size() - 1));
    return true;
}

std::string Installation::current_path(std::string const& rel) const {
    int subtree = subtree_of(parent_of(rel));
    if (subtree == kExisting) {
        // A member staged here has its temporary name (found by its id: the
        // staged are in the order of their ids); one kept in place (below
        // keep_existing_below) stands at its final path.
        MemberCheck::Id member;
        if (!members_.find_id(rel, member)) return full(rel);
        auto item = std::lower_bound(staged_.begin(), staged_.end(), member, [](Staged const& a, MemberCheck::Id m) {
            return !a.record && a.member < m;
        });
        bool staged = item != staged_.end() && !item->record && item->member == member;
        return staged ? temp_path(rel, item->id) : full(rel);
    }
    Subtree const& top = subtrees_[static_cast<std::size_t>(subtree)];
    return temp_path(top.rel, top.id) + rel.substr(top.rel.size());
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

bool Installation::set_owner_mode_time(std::string const& path, Attributes const& attributes, bool symlink) {
    int flags = symlink ? AT_SYMLINK_NOFOLLOW : 0;
    // The owner comes first: changing it clears set-user-ID bits.
    if (as_root_ && ::fchownat(AT_FDCWD, path.c_str(), attributes.uid, attributes.gid, flags) != 0) return false;
    if (!symlink && ::chmod(path.c_str(), attributes.mode) != 0) return false;
    timespec times[2] = {attributes.time(), attributes.time()};
    return ::utimensat(AT_FDCWD, path.c_str(), times, flags) == 0;
}

bool Installation::write_file(std::string const& path, Staged const* item, PackageStream& package) {
    base::Fd fd(base::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail_errno("cannot create", package.path());
    if (item) staged_.push_back(*item);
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
    timespec time = Attributes::of(entry).time();
    timespec times[2] = {time, time};
    if (::futimens(fd.get(), times) != 0) return fail_errno("cannot set the time of", package.path());
    if (::close(fd.release()) != 0) return fail_errno("cannot write", package.path());
    return true;
}

bool Installation::stage(PackageStream& package) {
    std::string const& rel = package.path();
    TarEntry const& entry = package.entry();
    if (!prepare_parents(rel)) return false;
    MemberCheck::Id member = members_.last_added();
    listed_.push_back(member);
    if (entry.type == TarType::directory) {
        directories_.push_back(Directory{member, static_cast<std::uint32_t>(depth_of(rel)), Attributes::of(entry)});
        if (dirs_.count(rel)) return true;
        return make_directory(rel, 0700);
    }

    std::string path;
    std::string parent = parent_of(rel);
    bool in_existing = subtree_of(parent) == kExisting;
    Staged item{member, 0, false};
    if (in_existing) {
        bool keep = !keep_prefix_.empty() && rel.compare(0, keep_prefix_.size(), keep_prefix_) == 0;
        if (!check_final(rel, replace_ || keep, item.replaces)) return false;
        // The file in the target stays; the stream skips the member's data.
        if (item.replaces && keep) return true;
        touch(parent);
        item.id = counter_++;
        path = temp_path(rel, item.id);
    } else {
        path = current_path(rel);
    }
    if (entry.type == TarType::regular) return write_file(path, in_existing ? &item : nullptr, package);

    bool made = false;
    switch (entry.type) {
    case TarType::symlink:
        made = ::symlink(entry.link.c_str(), path.c_str()) == 0;
        break;
    case TarType::hardlink:
        made = ::link(current_path(package.link_path()).c_str(), path.c_str()) == 0;
        break;
    case TarType::chardev:
    case TarType::blockdev:
    case TarType::fifo: {
        mode_t kind = entry.type == TarType::chardev  ? S_IFCHR
                      : entry.type == TarType::blockdev ? S_IFBLK
                                                        : S_IFIFO;
        dev_t dev = kind == S_IFIFO ? 0 : makedev(entry.devmajor, entry.devminor);
        made = ::mknod(path.c_str(), kind | 0600, dev) == 0;
        break;
    }
    default:
        break;
    }
    if (!made) return fail_errno("cannot create", rel);
    if (in_existing) staged_.push_back(item);
    // A hard link shares its target's owner, mode and time.
    if (entry.type != TarType::hardlink &&
        !set_owner_mode_time(path, Attributes::of(entry), entry.type == TarType::symlink)) {
        return fail_errno("cannot set the attributes of", rel);
    }
    return true;
}

bool Installation::stage_record(std::string const& rel, std::string_view bytes) {
    return stage_record_file(rel, [bytes](int fd) { return base::write_all(fd, bytes.data(), bytes.size()); });
}

bool Installation::stage_list(std::string const& rel) {
    return stage_record_file(rel, [this](int fd) {
        // Written a piece at a time: the list is never whole in memory.
        constexpr std::size_t kPiece = 16 * 1024;
        std::string piece;
        piece.reserve(kPiece + 4096);
        for (MemberCheck::Id id : listed_) {
            piece += members_.path(id);
            if (members_.kind(id) == MemberCheck::Kind::directory) piece += '/';
            piece += '\n';
            if (piece.size() < kPiece) continue;
            if (!base::write_all(fd, piece.data(), piece.size())) return false;
            piece.clear();
        }
        return base::write_all(fd, piece.data(), piece.size());
    });
}

bool Installation::stage_record_file(std::string const& rel, std::function<bool(int)> const& write) {
    for (std::string dir = parent_of(rel); !dir.empty(); dir = parent_of(dir)) {
        MemberCheck::Kind const* kind = members_.find(dir);
        if (kind && (*kind == MemberCheck::Kind::symlink || *kind == MemberCheck::Kind::other)) {
            return fail("the package replaces " + dir + ", where its record belongs");
        }
    }
    if (members_.find(rel)) return fail("the package writes its own record " + rel);
    if (!prepare_parents(rel)) return false;
    std::string path;
    bool in_existing = subtree_of(parent_of(rel)) == kExisting;
    Staged item{static_cast<MemberCheck::Id>(record_paths_.size()), 0, false, false, true};
    if (in_existing) {
        // The record of an earlier installation is replaced, whatever the flag.
        if (!check_final(rel, true, item.replaces)) return false;
        touch(parent_of(rel));
        item.id = counter_++;
        path = temp_path(rel, item.id);
    } else {
        path = current_path(rel);
    }
    base::Fd fd(base::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail_errno("cannot create", rel);
    if (in_existing) {
        record_paths_.push_back(rel);
        staged_.push_back(item);
    }
    if (!write(fd.get()) || ::close(fd.release()) != 0) return fail_errno("cannot write", rel);
    return true;
}

bool Installation::commit() {
    // A second name for each replaced file first, so that a move that fails
    // (a directory that cannot grow on a full disk) can be undone.
    for (Staged& item : staged_) {
        if (!item.replaces) continue;
        if (::link(full(rel_of(item)).c_str(), kept_path(item).c_str()) == 0) {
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
        return fail_errno("cannot keep the earlier", rel_of(item));
    }
    for (Subtree& top : subtrees_) {
        std::string temp = temp_path(top.rel, top.id), final_path = full(top.rel);
        // A directory may take the place of an empty one: nothing that
        // appeared there since it was examined is replaced.
        int moved = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            struct stat st;
            moved = ::lstat(final_path.c_str(), &st) == 0 ? (errno = EEXIST, -1) : ::rename(temp.c_str(), final_path.c_str());
        }
        if (moved != 0) {
            int why = errno;
            put_back(0);
            errno = why;
            return fail_errno("cannot move into place", top.rel);
        }
        top.moved = true;
    }
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        Staged const& item = staged_[i];
        std::string rel = rel_of(item);
        if (::rename(temp_path(rel, item.id).c_str(), full(rel).c_str()) != 0) {
            int why = errno;
            put_back(i);
            errno = why;
            return fail_errno("cannot move into place", rel);
        }
    }
    committed_ = true;
    for (Staged const& item : staged_) {
        if (item.kept) ::unlink(kept_path(item).c_str());
    }
    // Deepest first, so that setting a directory's time is the last change in it.
    std::stable_sort(directories_.begin(), directories_.end(),
                     [](Directory const& a, Directory const& b) { return a.depth > b.depth; });
    for (Directory const& dir : directories_) {
        std::string rel(members_.path(dir.member));
        if (!set_owner_mode_time(full(rel), dir.attributes, false)) {
            return fail_errno("cannot set the attributes of", rel);
        }
    }
    return true;
}

void Installation::put_back(std::size_t count) {
    for (std::size_t i = count; i-- > 0;) {
        Staged const& item = staged_[i];
        if (item.kept) {
            ::rename(kept_path(item).c_str(), full(rel_of(item)).c_str());
        } else if (!item.replaces) {
            ::unlink(full(rel_of(item)).c_str());
        }
    }
    for (std::size_t i = count; i < staged_.size(); ++i) {
        if (staged_[i].kept) ::unlink(kept_path(staged_[i]).c_str());
    }
    for (auto it = subtrees_.rbegin(); it != subtrees_.rend(); ++it) {
        if (!it->moved) continue;
        std::string final_path = full(it->rel);
        // Should it not go back, it is taken out of the target where it is.
        if (::rename(final_path.c_str(), temp_path(it->rel, it->id).c_str()) != 0) remove_tree(final_path);
        it->moved = false;
    }
}

void Installation::rollback() {
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) ::unlink(temp_path(rel_of(*it), it->id).c_str());
    for (auto it = subtrees_.rbegin(); it != subtrees_.rend(); ++it) remove_tree(temp_path(it->rel, it->id));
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
    Installation installation(options.root, options.replace, options.keep_existing_below, package.members());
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
        if (!installation.stage_record(dir + "PKGINFO", package.info_text()) ||
            !installation.stage_list(dir + "files")) {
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
