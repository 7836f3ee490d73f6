/*
 * Keeps configuration values as files and changes them under a lock. Reads look in the store
 * directory first and then in the defaults, and take no lock. Store::apply is the one way to
 * write: it locks the parent directory, runs the caller's precondition, then either rewrites a
 * single file or builds a changed copy and swaps it in. put_key does the writing in both cases,
 * aimed at the live store or at the copy. Binary keys are treated apart throughout, as their bytes
 * must not gain or lose a line end.
 */
#include "routerconf/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/sys.h"
#include "routerconf/files.h"
#include "routerconf/key_table.h"

namespace routerconf {

namespace {

constexpr std::size_t kValueLimit = 1 << 20;

// Must directly follow the failed call, while errno is still its own. Returns false so that a
// caller can fail and return in one statement.
bool fail(std::string& why, std::string const& what) {
    why = what + ": " + std::strerror(errno);
    return false;
}

bool is_binary(std::string const& key) {
    KeySpec const* spec = find_key(key);
    // A key the table does not know counts as text.
    return spec && spec->form == Form::binary;
}

// The names of the regular files at the top of dir, not hidden.
std::vector<std::string> files_in(std::string const& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return names;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st {};
        // Symbolic links are not followed and directories are left out, so a key in a subdirectory
        // such as "ssh/" is not listed; stored() fetches such keys by name.
        if (::fstatat(dirfd(handle.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool read_value(std::string const& path, bool binary, std::string& value, std::string& why) {
    if (!read_file(path, kValueLimit, value, why)) return false;
    // Takes off the one line end that put_key adds: "a\n" reads as "a", and "a\n\n" as "a\n".
    if (!binary && !value.empty() && value.back() == '\n') value.pop_back();
    return true;
}

// Writes (or, with no value, removes) one key's file below dir.
bool put_key(std::string const& dir, std::string const& key, std::optional<std::string> const& value,
             std::string& why) {
    std::string path = dir + "/" + key;
    if (!value) {
        // ENOENT is accepted: a key without a file of its own is already unset.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(why, path);
        return sync_directory(parent_of(path), why);
    }
    bool binary = is_binary(key);
    if (key.find('/') != std::string::npos) {
        std::string sub = parent_of(path);
        // The subdirectory is made on first use, open to its owner alone; EEXIST is the usual case
        // later.
        if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return fail(why, sub);
    }
    return write_file_aside(path, binary ? *value : *value + "\n", binary ? 0600 : 0644, why);
}

// Copies the tree at from into the new directory to, file by file, each
// fsynced, keeping modes.
bool copy_tree(std::string const& from, std::string const& to, mode_t mode, std::string& why) {
    // mkdir fails if the target exists, so the caller must clear it first. The umask may take bits
    // from mkdir's mode; chmod then sets the mode exactly.
    if (::mkdir(to.c_str(), mode) != 0 || ::chmod(to.c_str(), mode) != 0) return fail(why, to);
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(from.c_str()), ::closedir);
    if (!handle) return fail(why, from);
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        // Hidden names are not carried over, so a store that is replaced by its copy loses them.
        if (name == "." || name == ".." || name.rfind(".", 0) == 0) continue;
        std::string source = from + "/" + name, target = to + "/" + name;
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) return fail(why, source);
        if (S_ISDIR(st.st_mode)) {
            if (!copy_tree(source, target, st.st_mode & 07777, why)) return false;
        } else if (S_ISLNK(st.st_mode)) {
            char link[4096];
            // readlink adds no terminator, hence the byte held back for it. The link is made anew
            // with the same text, not followed.
            ssize_t n = ::readlink(source.c_str(), link, sizeof link - 1);
            if (n < 0) return fail(why, source);
            link[n] = '\0';
            if (::symlink(link, target.c_str()) != 0) return fail(why, target);
        } else if (S_ISREG(st.st_mode)) {
            std::string data;
            if (!read_file(source, kValueLimit * 16, data, why)) return false;
            // O_EXCL and O_NOFOLLOW make sure that the file is a new one in the copy. fchmod comes
            // after the open because the umask applies to the open's mode.
            base::Fd fd(base::open_retry(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         st.st_mode & 07777));
            if (!fd.valid() || !base::write_all(fd.get(), data.data(), data.size()) ||
                ::fchmod(fd.get(), st.st_mode & 07777) != 0 || ::fsync(fd.get()) != 0) {
                return fail(why, target);
            }
        }
    }
    // Makes the names in the directory durable, as the fsync above did for the files' contents.
    // Subdirectories have done the same for themselves by now.
    return sync_directory(to, why);
}

void remove_tree(std::string const& path) {
    std::error_code error;
    // The error is dropped: a path that does not exist is the normal case, and a failed cleanup
    // must not change the caller's result.
    std::filesystem::remove_all(path, error);
}

}  // namespace

bool Store::get(std::string const& key, std::string& value, std::string& why) const {
    if (!storable_key(key)) {
        why = "bad key '" + key + "'";
        return false;
    }
    bool binary = is_binary(key);
    for (std::string const& dir : {dir_, defaults_}) {
        std::string path = dir + "/" + key;
        // Only a missing file leads on to the default. Another failure, such as a denied access,
        // falls to read_value and is reported, so that a default does not silently stand in for a
        // stored value.
        if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
        return read_value(path, binary, value, why);
    }
    why = key + " has no value";
    return false;
}

std::vector<std::string> Store::keys() const {
    std::vector<std::string> all = files_in(dir_), defaults = files_in(defaults_);
    all.insert(all.end(), defaults.begin(), defaults.end());
    std::sort(all.begin(), all.end());
    // unique removes neighbours only, so it needs the sort before it. A key in both directories is
    // then listed once.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

Config Store::config() const {
    Config config;
    std::string value, why;
    for (std::string const& key : keys()) {
        // A file that cannot be read, or whose name is no storable key, is left out without an
        // error.
        if (get(key, value, why)) config[key] = value;
    }
    return config;
}

Config Store::stored() const {
    Config config;
    std::string value, why;
    for (std::string const& key : files_in(dir_)) {
        if (storable_key(key) && read_value(dir_ + "/" + key, false, value, why)) config[key] = value;
    }
    // Binary keys are looked up by the table's pattern, taken as the file name as it stands; one
    // the store lacks fails to read and is left out.
    for (KeySpec const& spec : key_table()) {
        std::string key(spec.pattern);
        if (spec.form == Form::binary && read_value(dir_ + "/" + key, true, value, why)) config[key] = value;
    }
    return config;
}

Config Store::config_after(Change const& change) const {
    Config config = this->config();
    for (auto const& [key, value] : change) {
        if (is_binary(key)) continue;
        std::string fallback, why;
        if (value) {
            config[key] = *value;
        } else if (read_value(defaults_ + "/" + key, false, fallback, why)) {
            config[key] = fallback;
        } else {
            config.erase(key);
        }
    }
    return config;
}

bool Store::apply(Change const& change, std::string& why,
                  std::function<bool(std::string& why)> const& precondition) const {
    // Every key is checked before anything is touched, so a bad one late in the change cannot
    // leave directories behind.
    for (auto const& [key, value] : change) {
        if (!storable_key(key)) {
            why = "bad key '" + key + "'";
            return false;
        }
    }
    std::string parent = parent_of(dir_);
    // A fresh root may lack the store's parent ("/orba") too.
    for (std::size_t at = 1; at < parent.size(); ++at) {
        if (parent[at] != '/') continue;
        if (::mkdir(parent.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return fail(why, parent.substr(0, at));
    }
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return fail(why, parent);
    // The lock is on the parent because the exchange below replaces the store directory itself: a
    // lock on that would stay with the old one. Closing the descriptor releases it, on whichever
    // path the function returns.
    base::Fd lock(base::open_retry(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.valid()) return fail(why, parent);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(why, parent);
    }
    // Runs before the test for an empty change, so it can refuse that too. It must not call apply
    // for the same store: the second lock would wait for the first for ever.
    if (precondition && !precondition(why)) return false;
    if (change.empty()) return true;
    struct stat st {};
    bool exists = ::stat(dir_.c_str(), &st) == 0;
    // One file replaced by a rename is already all or nothing, so a single key needs no copy of
    // the store.
    if (change.size() == 1) {
        if (!exists) {
            if (::mkdir(dir_.c_str(), 0755) != 0) return fail(why, dir_);
            if (!sync_directory(parent, why)) return false;
        }
        return put_key(dir_, change.begin()->first, change.begin()->second, why);
    }
    // A copy left by a cut before the exchange, or the old store after it.
    std::string copy = parent + "/." + base_of(dir_) + ".new";
    remove_tree(copy);
    bool made = exists ? copy_tree(dir_, copy, st.st_mode & 07777, why)
                       : (::mkdir(copy.c_str(), 0755) == 0 || fail(why, copy));
    if (made) {
        for (auto const& [key, value] : change) {
            // A failure part way leaves a half-changed copy, which no reader sees and which is
            // removed at the end.
            if (!(made = put_key(copy, key, value, why))) break;
        }
    }
    // The copy must be on the disk before it takes the store's name, or a power cut could leave
    // that name on an incomplete store.
    if (made) made = sync_directory(copy, why);
    if (made) {
        // An exchange needs both names to exist, so a first store is put in place by a plain
        // rename. After an exchange the name in copy belongs to the old store.
        int moved = exists ? ::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, dir_.c_str(), RENAME_EXCHANGE)
                           : ::rename(copy.c_str(), dir_.c_str());
        if (moved != 0) made = fail(why, dir_);
    }
    // Once exchanged the new store is in place: a failed fsync of the
    // parent leaves only its durability in doubt, not the change.
    std::string unsynced;
    if (made) (void)sync_directory(parent, unsynced);
    // Either the failed copy or, after the exchange, the old store.
    remove_tree(copy);
    return made;
}

}  // namespace routerconf
