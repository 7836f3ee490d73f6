#include "packages/new_system_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

// Writes keys into root + "/etc/opk/" + leaf as KEYID.pub, the directory
// flushed; true at once for no key.
bool write_keys(const char* root, const char* leaf, std::vector<libinstall::PublicKey> const& keys) {
    if (keys.empty()) return true;
    std::string dir = std::string(root) + "/etc";
    if (!make_directory(dir) || !make_directory(dir += "/opk") || !make_directory(dir += std::string("/") + leaf)) return false;
    for (libinstall::PublicKey const& key : keys) {
        if (!write_key_file(dir + "/" + key.id + ".pub", libinstall::public_key_text(key))) return false;
    }
    base::Fd directory(base::open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.valid() && ::fsync(directory.get()) == 0;
}

}  // namespace

bool pass_on_trusted_keys(const char* root) { return write_keys(root, "keys", libinstall::process_trust().keys); }

bool pass_on_script_keys(const char* from_dir, const char* root) {
    libinstall::TrustedKeys keys = libinstall::trusted_keys_in(from_dir);
    return keys.problem.empty() && write_keys(root, "script-keys", keys.keys);
}
