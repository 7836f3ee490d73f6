/*
 * Reads whole files under a size limit and replaces files through a temporary neighbour renamed
 * into place. Failures return false with a text built from errno, so the error is recorded before
 * a cleanup call can change errno. The temporary sits in the target's own directory, so the fsync
 * of that one directory covers the rename.
 */
#include "routerconf/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"

namespace routerconf {

namespace {

bool fail(std::string& why, std::string const& what) {
    why = what + ": " + std::strerror(errno);
    return false;
}

}  // namespace

// "/etc/x" gives "/etc", "/x" gives "/" and "x" gives ".".
std::string parent_of(std::string const& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(std::string const& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_file(std::string const& path, std::size_t limit, std::string& out, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the open descriptor, so the file checked is the file read.
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return fail(why, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(why, path);
    if (!S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        return false;
    }
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t n = base::read_retry(fd.get(), buffer, sizeof buffer);
        if (n < 0) return fail(why, path);
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so data passes limit by one buffer at most, and a file of
        // exactly limit bytes is still accepted.
        if (data.size() > limit) {
            why = path + ": larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
    out = std::move(data);
    return true;
}

bool sync_directory(std::string const& path, std::string& why) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(why, path);
    return true;
}

bool write_file_aside(std::string const& path, std::string_view data, mode_t mode, std::string& why) {
    std::string dir = parent_of(path);
    std::string temp = dir + "/." + base_of(path) + ".new";
    // A file left by an earlier cut is replaced, never followed.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(why, temp);
    base::Fd fd(base::open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(why, temp);
    // The umask may have narrowed the mode given to open, so fchmod sets it exactly. The fsync
    // comes before the rename, or a power cut could leave the final name on incomplete data.
    bool written = base::write_all(fd.get(), data.data(), data.size()) && ::fchmod(fd.get(), mode) == 0 &&
                   ::fsync(fd.get()) == 0;
    if (!written) {
        fail(why, temp);
        (void)::unlink(temp.c_str());
        return false;
    }
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        fail(why, path);
        (void)::unlink(temp.c_str());
        return false;
    }
    return sync_directory(dir, why);
}

}  // namespace routerconf
