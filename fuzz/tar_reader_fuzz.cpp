// The tar reader on any bytes: every member hands out exactly its size in
// data or reports the archive truncated, and what it read, written again by
// the tar writer and read back, comes back the same (times in whole seconds).
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libinstall/tar_reader.h"
#include "libinstall/tar_writer.h"

namespace {

using libinstall::TarEntry;
using libinstall::TarType;

struct Member {
    TarEntry entry;
    std::string data;
};

// Reads members until the end, an error or a member whose data ends early;
// true when the end-of-archive marker was reached.
bool read_members(std::string const& bytes, std::vector<Member>& members) {
    std::istringstream in(bytes);
    libinstall::TarReader reader(in);
    for (;;) {
        Member m;
        int got = reader.next(m.entry);
        if (got <= 0) {
            FUZZ_CHECK(got == 0 || !reader.error().empty());
            return got == 0;
        }
        FUZZ_CHECK(m.entry.type == TarType::regular || m.entry.size == 0);
        const char* data;
        for (ssize_t n; (n = reader.data_piece(&data)) != 0;) {
            if (n < 0) {
                FUZZ_CHECK(m.data.size() < m.entry.size);
                return false;
            }
            m.data.append(data, static_cast<std::size_t>(n));
        }
        FUZZ_CHECK(m.data.size() == m.entry.size);
        members.push_back(std::move(m));
    }
}

std::string written(std::vector<Member> const& members, bool& ok) {
    int fd = ::memfd_create("archive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    ok = true;
    {
        libinstall::TarWriter tar(fd);
        for (Member const& m : members) {
            // What the writer cannot express (a path that is not text) ends the comparison.
            if (!tar.add_header(m.entry)) {
                ok = false;
                break;
            }
            if (m.entry.type == TarType::regular) {
                FUZZ_CHECK(tar.add_data(m.data.data(), m.data.size()) && tar.end_data());
            }
        }
        if (ok) FUZZ_CHECK(tar.finish());
    }
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    FUZZ_CHECK(::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Member> members;
    read_members(std::string(reinterpret_cast<const char*>(data), size), members);
    bool ok;
    std::string again = written(members, ok);
    if (!ok) return 0;
    std::vector<Member> reread;
    FUZZ_CHECK(read_members(again, reread));
    FUZZ_CHECK(reread.size() == members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        TarEntry const& a = members[i].entry;
        TarEntry const& b = reread[i].entry;
        // The writer ends a directory's path with '/'.
        bool slash_added = a.type == TarType::directory && !a.path.empty() && a.path.back() != '/';
        FUZZ_CHECK((slash_added ? a.path + "/" : a.path) == b.path);
        FUZZ_CHECK(a.link == b.link && a.type == b.type && a.size == b.size);
        FUZZ_CHECK(a.mode == b.mode && a.uid == b.uid && a.gid == b.gid);
        // The writer keeps whole seconds (the fraction of a pax time is dropped).
        FUZZ_CHECK(a.mtime == b.mtime && b.mtime_nsec == 0);
        FUZZ_CHECK(a.devmajor == b.devmajor && a.devminor == b.devminor);
        FUZZ_CHECK(members[i].data == reread[i].data);
    }
    return 0;
}
