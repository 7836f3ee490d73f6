#include "packages/new_system_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/mounts.h"
#include "base/sys.h"
#include "libinstall/signature.h"

namespace {

bool make_directory(std::string const& path) { return base::make_directory(path.c_str(), 0755) || errno == EEXIST; }

// Writes text as path, replacing a file of that name; flushed, so that a
// power cut after the installation leaves the key whole.
bool write_key_file(std::string const& path, std::string const& text) {
    std::string temporary = path + ".new";
    base::Fd fd(base::open_retry(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    bool ok = ::fchmod(fd.get(), 0644) == 0 && base::write_all(fd.get(), text.data(), text.size()) &&
              ::fsync(fd.get()) == 0;
    if (::close(fd.release()) != 0) ok = false;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool pass_on_trusted_keys(const char* root) {
    libinstall::TrustedKeys const& trust = libinstall::process_trust();
    if (trust.keys.empty()) return true;
    std::string dir = std::string(root) + "/etc";
    if (!make_directory(dir) || !make_directory(dir += "/opk") || !make_directory(dir += "/keys")) return false;
    for (libinstall::PublicKey const& key : trust.keys) {
        if (!write_key_file(dir + "/" + key.id + ".pub", libinstall::public_key_text(key))) return false;
    }
    base::Fd directory(base::open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.valid() && ::fsync(directory.get()) == 0;
}
