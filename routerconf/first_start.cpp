/*
 * Applies the scripts found at the top of a root directory and clears away what the installation
 * left there. first_start takes the sorted names from scripts_at, then reads, applies, reports and
 * puts away each script before it turns to the next. The script keys are loaded before the loop
 * and their directory is removed after it; the marker file goes last. Failures are told through
 * Reporter and do not stop the loop.
 */
#include "routerconf/first_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"
#include "routerconf/files.h"
#include "routerconf/upgrade_record.h"

namespace routerconf {

namespace {

constexpr char kLog[] = "/var/log/first-start.log";
constexpr char kDone[] = "/var/lib/first-start";
constexpr char kScriptKeys[] = "/etc/opk/script-keys";

// The "*.scr" regular files at the top of root, "autorun.scr" first, then
// the others in name order.
std::vector<std::string> scripts_at(std::string const& root) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(root.c_str()), ::closedir);
    if (!handle) return names;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        struct stat st {};
        // A symbolic link named "*.scr" is left out, because the stat looks at the link itself.
        // The length test asks for at least one character before the suffix.
        if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".scr") == 0 &&
            ::fstatat(dirfd(handle.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end(), [](std::string const& a, std::string const& b) {
        if ((a == "autorun.scr") != (b == "autorun.scr")) return a == "autorun.scr";
        return a < b;
    });
    return names;
}

// Makes each leading part in turn: "/var/log" makes "/var", then "/var/log". Starting at 1 skips
// the leading slash, and the end of the path counts as a separator. A part that exists already is
// accepted and keeps its mode.
bool make_directories(std::string const& path, mode_t mode) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Writes each line to the console first, so a log that cannot be written costs nothing there. The
// log is opened and synced anew for each line, so that lines already said outlast a later power
// cut. The console stream belongs to the caller and is not closed here.
struct Reporter {
    std::FILE* console;
    std::string log;

    void say(std::string const& line) {
        std::fprintf(console, "%s\n", line.c_str());
        std::fflush(console);
        if (!make_directories(parent_of(log), 0755)) return;
        base::Fd fd(base::open_retry(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
        std::string text = line + "\n";
        if (fd.valid() && base::write_all(fd.get(), text.data(), text.size())) (void)::fsync(fd.get());
    }
};

// Moves root/name into done (a free name there), so that it is never
// applied again; removes it when it cannot be moved. False when neither.
bool put_away(std::string const& root, std::string const& name, std::string const& done, std::string& where) {
    std::string from = root + "/" + name;
    if (make_directories(done, 0700)) {
        // RENAME_NOREPLACE fails with EEXIST when the name is taken, so an earlier script is kept
        // and the next number tried: autorun.scr, autorun.scr.1, up to autorun.scr.999. Another
        // error, such as a done directory on a different file system, ends the search and leads to
        // the unlink.
        for (int n = 0; n < 1000; ++n) {
            where = done + "/" + name + (n ? "." + std::to_string(n) : "");
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, where.c_str(), RENAME_NOREPLACE) == 0) return true;
            if (errno != EEXIST) break;
        }
    }
    where.clear();
    // True with an empty where tells the caller that the script was removed and not kept.
    return ::unlink(from.c_str()) == 0;
}

// Removes the script keys' directory with its files; true when it is gone.
bool remove_script_keys(std::string const& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    // A directory that does not exist counts as gone, so callers need not look for it first.
    if (!handle) return errno == ENOENT;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        // Flag 0 does not remove a subdirectory; the rmdir below then fails and the result is
        // false.
        if (name != "." && name != "..") (void)::unlinkat(dirfd(handle.get()), name.c_str(), 0);
    }
    handle.reset();
    std::string why;
    (void)sync_directory(parent_of(dir), why);
    return ::rmdir(dir.c_str()) == 0;
}

// Appends an upgrade's record and the result of its script to log.
void log_upgrade(std::string const& log, std::vector<std::string> const& record, std::string const& result,
                 Reporter& report) {
    // The record and its result are built as one text and handed to a single write_all. A failure
    // goes to report, since there is no return value.
    std::string text;
    for (std::string const& line : record) text += "upgrade: " + line + "\n";
    text += "upgrade: result: " + result + "\n";
    base::Fd fd;
    if (make_directories(parent_of(log), 0755)) {
        fd = base::Fd(base::open_retry(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
    }
    if (!fd.valid() || !base::write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0) {
        report.say("first start: cannot write " + std::string(kUpgradeLog) + ": " + std::strerror(errno));
    }
}

std::string joined(std::vector<std::string> const& reasons) {
    std::string text;
    for (std::string const& reason : reasons) text += (text.empty() ? "" : "; ") + reason;
    return text;
}

}  // namespace

int first_start(std::string const& root, RouterPaths const& router, std::FILE* console) {
    // The paths added below begin with a slash, so "/" becomes an empty string here and is put
    // back where the directory itself is named.
    std::string top = root == "/" ? "" : root;
    std::vector<std::string> names = scripts_at(top.empty() ? "/" : top);
    std::string marker = top + "/CDINSTALL";
    bool fresh = ::access(marker.c_str(), F_OK) == 0;
    if (names.empty() && !fresh) {
        // A script key without its script is of no use to anyone.
        (void)remove_script_keys(top + kScriptKeys);
        return 0;
    }
    Reporter report{console, top + kLog};
    // Used for the wording of the result line alone; apply_script decides whether a script is
    // applied.
    bool trusts = libinstall::trusted_keys_in(router.keys).required;
    // Keys made for the installation's own script (an upgrade's): taken
    // for "/autorun.scr" alone, and gone once it was read.
    std::string script_keys_dir = top + kScriptKeys;
    libinstall::TrustedKeys script_keys = libinstall::trusted_keys_in(script_keys_dir);
    if (names.empty()) report.say("first start: no configuration script; the router starts on its defaults");
    for (std::string const& name : names) {
        std::string path = "/" + name, text, why;
        Outcome outcome;
        bool own = name == "autorun.scr";
        if (read_file(top + path, kScriptLimit, text, why)) {
            outcome = apply_script(router, text, path, false, own && script_keys.required ? &script_keys : nullptr);
        } else {
            outcome.reasons.push_back(why);
        }
        std::string result;
        if (outcome.applied) {
            result = path + " applied, " + std::to_string(outcome.settings) +
                     (outcome.settings == 1 ? " setting" : " settings") +
                     (outcome.trusted_signature ? " (signed by a trusted key)"
                      : trusts                  ? ""
                                                : " (not signed: this router trusts no key)");
        } else {
            result = path + " refused: " + joined(outcome.reasons);
        }
        report.say("first start: " + result);
        // Logged for a refused script as well as an applied one, as result holds either text.
        if (std::vector<std::string> record = upgrade_record_in(text); own && !record.empty()) {
            log_upgrade(top + kUpgradeLog, record, result, report);
        }
        std::string where;
        if (!put_away(top.empty() ? "/" : top, name, top + kDone, where)) {
            report.say("first start: " + path + " could not be moved or removed: " + std::strerror(errno));
        } else if (where.empty()) {
            report.say("first start: " + path + " could not be kept, removed instead");
        }
    }
    if (!remove_script_keys(script_keys_dir)) {
        report.say("first start: cannot remove " + std::string(kScriptKeys) + ": " + std::strerror(errno));
    }
    std::string why;
    (void)sync_directory(top + kDone, why);
    // Removed after the scripts are put away: when a start is cut short before this step, the
    // marker brings the next one through here again to finish the cleanup.
    if (fresh && ::unlink(marker.c_str()) != 0) {
        report.say("first start: cannot remove /CDINSTALL: " + std::string(std::strerror(errno)));
    }
    (void)sync_directory(top.empty() ? "/" : top, why);
    return static_cast<int>(names.size());
}

}  // namespace routerconf
