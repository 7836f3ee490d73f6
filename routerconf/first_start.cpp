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

namespace routerconf {

namespace {

constexpr char kLog[] = "/var/log/first-start.log";
constexpr char kDone[] = "/var/lib/first-start";

// The "*.scr" regular files at the top of root, "autorun.scr" first, then
// the others in name order.
std::vector<std::string> scripts_at(std::string const& root) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(root.c_str()), ::closedir);
    if (!handle) return names;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string name = entry->d_name;
        struct stat st {};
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

bool make_directories(std::string const& path, mode_t mode) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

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
        for (int n = 0; n < 1000; ++n) {
            where = done + "/" + name + (n ? "." + std::to_string(n) : "");
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, where.c_str(), RENAME_NOREPLACE) == 0) return true;
            if (errno != EEXIST) break;
        }
    }
    where.clear();
    return ::unlink(from.c_str()) == 0;
}

std::string joined(std::vector<std::string> const& reasons) {
    std::string text;
    for (std::string const& reason : reasons) text += (text.empty() ? "" : "; ") + reason;
    return text;
}

}  // namespace

int first_start(std::string const& root, RouterPaths const& router, std::FILE* console) {
    std::string top = root == "/" ? "" : root;
    std::vector<std::string> names = scripts_at(top.empty() ? "/" : top);
    std::string marker = top + "/CDINSTALL";
    bool fresh = ::access(marker.c_str(), F_OK) == 0;
    if (names.empty() && !fresh) return 0;
    Reporter report{console, top + kLog};
    bool trusts = libinstall::trusted_keys_in(router.keys).required;
    if (names.empty()) report.say("first start: no configuration script; the router starts on its defaults");
    for (std::string const& name : names) {
        std::string path = "/" + name, text, why;
        Outcome outcome;
        if (read_file(top + path, kScriptLimit, text, why)) {
            outcome = apply_script(router, text, path, false);
        } else {
            outcome.reasons.push_back(why);
        }
        if (outcome.applied) {
            report.say("first start: " + path + " applied, " + std::to_string(outcome.settings) +
                       (outcome.settings == 1 ? " setting" : " settings") +
                       (outcome.trusted_signature ? " (signed by a trusted key)"
                        : trusts                   ? ""
                                                   : " (not signed: this router trusts no key)"));
        } else {
            report.say("first start: " + path + " refused: " + joined(outcome.reasons));
        }
        std::string where;
        if (!put_away(top.empty() ? "/" : top, name, top + kDone, where)) {
            report.say("first start: " + path + " could not be moved or removed: " + std::strerror(errno));
        } else if (where.empty()) {
            report.say("first start: " + path + " could not be kept, removed instead");
        }
    }
    std::string why;
    (void)sync_directory(top + kDone, why);
    if (fresh && ::unlink(marker.c_str()) != 0) {
        report.say("first start: cannot remove /CDINSTALL: " + std::string(std::strerror(errno)));
    }
    (void)sync_directory(top.empty() ? "/" : top, why);
    return static_cast<int>(names.size());
}

}  // namespace routerconf
