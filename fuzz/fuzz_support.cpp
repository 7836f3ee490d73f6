/*
 * Gives the fuzz targets files to work on, a textual picture of a directory tree, and control over
 * where error output goes. scratch() makes its directory on first use and registers an exit
 * handler that removes it with remove_tree(). package_bytes() builds its seal in memory and
 * touches no file. QuietStderr redirects descriptor 2 for the whole process, so other threads are
 * silenced too while one lives.
 */
#include "fuzz/fuzz_support.h"

#include "libinstall/digest.h"
#include "libinstall/tar_format.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

namespace fuzz {

namespace fs = std::filesystem;

void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "\nproperty failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

std::string const& scratch() {
    // Never destroyed, so that the exit handler can still name it.
    static std::string const* const dir = [] {
        auto* path = new std::string((fs::temp_directory_path() / ("quorvale-fuzz." + std::to_string(getpid()))).string());
        // create_directories() accepts an existing directory, so leftovers of an earlier process
        // with the same id are cleared first.
        remove_tree(*path);
        fs::create_directories(*path);
        // atexit() takes a plain function, so the lambda captures nothing and asks scratch() for
        // the path again.
        std::atexit([] { remove_tree(scratch()); });
        return path;
    }();
    return *dir;
}

void remove_tree(std::string const& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string describe_tree(std::string const& root) {
    // Sorted by path, because directory iteration has no fixed order and two descriptions must be
    // comparable.
    std::map<std::string, std::string> lines;
    auto describe = [&](fs::path const& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return;
        std::ostringstream line;
        line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " s" << st.st_size
             << " r" << st.st_rdev << " m" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ignored;
            line << " -> " << fs::read_symlink(path, ignored).string();
        }
        if (S_ISREG(st.st_mode)) {
            int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
            // A file that cannot be opened or read in full keeps its line, without contents.
            if (fd >= 0 && ::pread(fd, bytes.data(), bytes.size(), 0) == st.st_size) line << " [" << bytes << "]";
            if (fd >= 0) ::close(fd);
        }
        lines[path.string()] = line.str();
    };
    describe(root);
    std::error_code error;
    // An error ends the walk but keeps the lines gathered so far; a missing root gives an empty
    // text.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        describe(it->path());
    }
    std::string text;
    for (auto const& [path, line] : lines) text += path + " " + line + "\n";
    return text;
}

bool write_file(std::string const& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close() stands first, so that the descriptor is closed even after a failed or short write.
    return ::close(fd) == 0 && ok;
}

std::string package_bytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return std::string();
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) return bytes;
    namespace field = libinstall::tar_field;
    libinstall::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    // The line is 72 bytes long: 7 for the prefix, 64 hex digits and the newline.
    std::string sum = "sha256 " + libinstall::to_hex(digest.digest()) + "\n";
    char block[libinstall::kTarBlock] = {};
    libinstall::put_tar_text(block, field::name, "PKGSUM");
    libinstall::put_tar_number(block, field::mode, 0644);
    libinstall::put_tar_number(block, field::uid, 0);
    libinstall::put_tar_number(block, field::gid, 0);
    libinstall::put_tar_number(block, field::size, sum.size());
    libinstall::put_tar_number(block, field::mtime, 0);
    block[field::typeflag.offset] = '0';
    // The literal is split because "\000" would be read as one octal escape; the 8 bytes cover
    // magic and version.
    std::memcpy(block + field::magic.offset, "ustar\0" "00", 8);
    // Computed last, as the checksum covers the other header fields.
    libinstall::put_tar_number(block, libinstall::TarField{field::checksum.offset, 7}, libinstall::tar_checksum(block));
    bytes.append(block, sizeof block);
    bytes += sum;
    bytes.append(libinstall::tar_padding(sum.size()) + 2 * libinstall::kTarBlock, '\0');
    return bytes;
}

QuietStderr::QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 2);
        ::close(null);
    }
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved_)));
}

QuietStderr::~QuietStderr() {
    // Flushed while descriptor 2 is still redirected, so that text buffered in the quiet time does
    // not surface later.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(2)));
}

}  // namespace fuzz
