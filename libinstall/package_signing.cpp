#include "libinstall/package_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"
#include "libinstall/fd_stream.h"
#include "libinstall/file_replace.h"
#include "libinstall/package_stream.h"
#include "libinstall/tar_writer.h"

namespace libinstall {
namespace {

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

// Reads the whole package (held to trust, or to nothing when null).
bool read_package(TrustedKeys const* trust, PackageStream& package, std::string& why) {
    package.set_trust(trust);
    if (!package.read_info()) return fail(why, package.error());
    int got;
    while ((got = package.next()) > 0) {
    }
    if (got < 0) return fail(why, package.error());
    return true;
}

// Copies the first length bytes of from (read from its start) to to.
bool copy_prefix(int from, int to, std::uint64_t length) {
    if (::lseek(from, 0, SEEK_SET) != 0) return false;
    std::vector<char> buffer(1 << 16);
    while (length > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        ssize_t n = base::read_full(from, buffer.data(), take);
        if (n != static_cast<ssize_t>(take) || !base::write_all(to, buffer.data(), take)) return false;
        length -= take;
    }
    return true;
}

}  // namespace

bool sign_package(std::string const& path, SecretKey const& key, std::string& why, std::string* target) {
    base::Fd in_fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in_fd.valid()) return fail(why, path + ": " + std::strerror(errno));
    FdInputStream in(in_fd.get());
    PackageStream package(in);
    if (!read_package(nullptr, package, why)) return fail(why, path + ": not a valid package: " + why);

    std::vector<SignatureLine> lines;
    if (!parse_signatures(package.signatures(), lines, why)) return fail(why, path + ": " + why);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](SignatureLine const& l) { return l.key_id == key.public_key.id; }),
                lines.end());
    lines.push_back(sign_seal(package.seal(), key));
    std::string text = signatures_text(lines);

    // The PKGSIG member takes the PKGSUM member's owner and time, so that
    // signing the same package twice gives the same file.
    TarEntry entry = package.entry();
    entry.path = "PKGSIG";
    entry.mode = 0644;
    auto write = [&](int out, std::string& problem) {
        TarWriter tar(out);
        if (!copy_prefix(in_fd.get(), out, package.seal_end())) {
            problem = std::strerror(errno);
            return false;
        }
        if (!(tar.add_file(entry, text) && tar.finish())) {
            problem = tar.error();
            return false;
        }
        return true;
    };
    return replace_file(path, write, why, target);
}

bool package_signed_by(std::string const& path, TrustedKeys const& keys, std::string& why) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(why, std::strerror(errno));
    TrustedKeys trust = keys;
    trust.required = true;
    FileContents seen;
    return read_file_once(fd.get(), true, &trust, seen, why);
}

bool read_file_once(int fd, bool package, TrustedKeys const* trust, FileContents& seen, std::string& why) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(why, std::strerror(errno));
    Sha256 hash;
    FdInputStream in(fd, &hash);
    if (package) {
        PackageStream reader(in);
        if (!read_package(trust, reader, why)) return false;
    }
    // The rest of the file (what the reader did not need) counts too.
    std::vector<char> buffer(1 << 16);
    while (in.rdbuf()->sgetn(buffer.data(), static_cast<std::streamsize>(buffer.size())) > 0) {
    }
    // Reads went in order from the start: the offset is the count read.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0) return fail(why, std::strerror(errno));
    seen.size = static_cast<std::uint64_t>(end);
    seen.digest = hash.digest();
    return true;
}

}  // namespace libinstall
