// Installing package streams into a target root: refusals leave the target
// exactly as it was, conflicts with what is there, the package record, and
// reading package files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libinstall/package_info.h"
#include "libinstall/package_install.h"
#include "libinstall/package_stream.h"
#include "libinstall/repo.h"
#include "libinstall/tar_format.h"
#include "libinstall/tar_writer.h"

namespace fs = std::filesystem;
using libinstall::TarEntry;
using libinstall::TarType;

namespace {

// Name and version make the full name demo-1.0, which the tests look for in error messages, and
// the name gives the record's directory var/pdb/demo.
constexpr const char* kInfo = "name: demo\nversion: 1.0\ndescription: a demo package\n";

// The header and its content are kept apart so that a test can change either. The entry's size
// must equal the length of data, which file() sees to.
struct Member {
    TarEntry entry;
    std::string data;
};

Member file(std::string path, std::string data, std::uint32_t mode = 0644) {
    Member m;
    m.entry.path = std::move(path);
    m.entry.mode = mode;
    // A fixed time makes the packages the same on every run and gives the last test a value to
    // compare with.
    m.entry.mtime = 1600000000;
    // The size has to be taken before data is moved away in the next step.
    m.entry.size = data.size();
    m.data = std::move(data);
    return m;
}

Member dir(std::string path, std::uint32_t mode = 0755) {
    Member m = file(std::move(path), "", mode);
    m.entry.type = TarType::directory;
    return m;
}

// For a hard link the target is the path of another member, counted from the package's top; for a
// symbolic link it is the text stored in the link, as it stands.
Member link(TarType type, std::string path, std::string target) {
    Member m = file(std::move(path), "", 0777);
    m.entry.type = type;
    m.entry.link = std::move(target);
    return m;
}

// The choices are a PKGSUM that matches, one that is well formed but does not match, and none at
// all.
enum class Sum { good, wrong, none };

// The bytes of a package: PKGINFO, the members, PKGSUM and the end marker.
std::string package_of(std::vector<Member> const& members, Sum sum = Sum::good, std::string info = kInfo) {
    // The writer needs a descriptor, and a memory file leaves nothing on disk to clean up. Any
    // failure returns an empty string, which no real package can be, so callers can check for it.
    int fd = ::memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) return "";
    {
        libinstall::TarWriter tar(fd);
        TarEntry info_entry = file("PKGINFO", "").entry;
        // From here on ok carries the first failure along, and the && keeps every later write from
        // being tried.
        bool ok = tar.add_file(info_entry, info);
        for (Member const& m : members) {
            ok = ok && tar.add_header(m.entry);
            // Only regular files have data behind their header; directories and links are a header
            // alone.
            if (m.entry.type == TarType::regular) ok = ok && tar.add_data(m.data.data(), m.data.size()) && tar.end_data();
        }
        // Taken before PKGSUM is added, the digest covers PKGINFO and all members but not the
        // PKGSUM member itself.
        libinstall::Sha256 digest = tar.digest();
        // One extra byte changes only this copy of the hash, so the package stays well formed and
        // just its digest line is untrue.
        if (sum == Sum::wrong) digest.update("x", 1);
        if (sum != Sum::none) {
            ok = ok && tar.add_file(file("PKGSUM", "").entry, "sha256 " + libinstall::to_hex(digest.digest()) + "\n");
        }
        ok = ok && tar.finish();
        if (!ok) {
            ::close(fd);
            return "";
        }
    }
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    // pread counts from offset 0 whatever the file position, which the size query has just moved
    // to the end.
    bool read_ok = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return read_ok ? bytes : "";
}

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(fs::path const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Everything lstat and the contents tell of a tree except access and
// change times, one line per path.
std::string snapshot(fs::path const& root) {
    // The order in which a directory is walked is not specified; sorting makes two snapshots of an
    // unchanged tree compare equal.
    std::map<std::string, std::string> lines;
    auto describe = [&](fs::path const& path) {
        struct stat st;
        // lstat describes a symbolic link itself, not what it points to.
        if (::lstat(path.c_str(), &st) != 0) return;
        std::ostringstream line;
        // The modification time goes down to nanoseconds, so a directory in which a temporary file
        // was made and removed still differs. The link count shows a hard link left over
        // somewhere.
        line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " n" << st.st_nlink
             << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " s" << st.st_size << " r" << st.st_rdev;
        if (S_ISREG(st.st_mode)) line << " [" << read_file(path) << "]";
        if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(path).string();
        lines[fs::relative(path, root.parent_path()).string()] = line.str();
    };
    describe(root);
    // The iterator leaves out the starting directory, hence the separate call for root, and it
    // does not enter linked directories.
    for (auto const& item : fs::recursive_directory_iterator(root)) describe(item.path());
    std::string text;
    for (auto const& [path, line] : lines) text += path + " " + line + "\n";
    return text;
}

// What install_package wrote on standard error, and its result.
struct Outcome {
    bool installed;
    std::string error;
};

Outcome install(std::string const& bytes, fs::path const& root, bool replace = true) {
    // Text buffered earlier must go to the real standard error and not into the capture.
    std::fflush(stderr);
    // The file lies beside the root, not in it, because a snapshot of the root would otherwise
    // change with each call.
    fs::path capture = root.parent_path() / "stderr";
    int saved = ::dup(2);
    int out = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 2);
    ::close(out);
    std::istringstream in(bytes);
    libinstall::InstallOptions options;
    options.root = root.string();
    options.replace = replace;
    bool installed = libinstall::install_package(in, options, nullptr);
    // What the installation left in the buffer has to reach the capture file before descriptor 2
    // is put back.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return Outcome{installed, read_file(capture)};
}

// Each test gets a root with a few existing files, and a sibling directory outside that no package
// may write to.
class PackageInstall : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() /
               ("libinstall_install_test." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work);
        root = work / "root";
        outside = work / "outside";
        fs::create_directories(root / "etc");
        fs::create_directories(outside);
        write_file(root / "etc" / "keep", "kept\n");
        write_file(root / "etc" / "motd", "old motd\n");
        // The link leads from the root to outside, so a member such as escape/x would land there
        // if the installation followed it.
        fs::create_symlink("../outside", root / "escape");
        // Fixed times, so that a directory touched and not put back shows.
        timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        // The times are set only after everything has been created, since making an entry changes
        // the time of its directory.
        for (fs::path p : {root / "etc" / "keep", root / "etc", root}) ::utimensat(AT_FDCWD, p.c_str(), old_times, 0);
    }
    void TearDown() override { fs::remove_all(work); }

    // The load check and the installation both refuse the package, and the
    // target stays as it was (before, a snapshot of it).
    void expect_refused_by_both(const char* what, std::string const& bytes, std::string const& before) {
        // The load check reads a file while the installation reads a stream, so the same bytes are
        // given to both. The file is written beside the root and does not show in its snapshot.
        write_file(work / "case.opk", bytes);
        PackageFile package;
        bool loaded = package.readFrom((work / "case.opk").string());
        Outcome outcome = install(bytes, root);
        EXPECT_FALSE(loaded) << what;
        EXPECT_FALSE(outcome.installed) << what;
        EXPECT_EQ(snapshot(root), before) << what;
    }

    fs::path work, root, outside;
};

// Members that stage files in new and existing directories before the
// case's own members come.
std::vector<Member> good_members() {
    // etc and etc/motd exist in the target already while usr is new, so both kinds of place are in
    // use when a later member fails. The hard link comes after its target, which it needs.
    return {dir("etc"), file("etc/new.conf", "new\n"), file("etc/motd", "new motd\n"), dir("usr"),
            dir("usr/bin"), file("usr/bin/tool", std::string(200000, 't'), 0755),
            link(TarType::symlink, "usr/bin/alias", "tool"), link(TarType::hardlink, "usr/bin/again", "usr/bin/tool")};
}

std::vector<Member> with(std::vector<Member> members, std::vector<Member> const& more) {
    // The case's own members go last, so that the good ones have been dealt with by the time the
    // bad one is met.
    members.insert(members.end(), more.begin(), more.end());
    return members;
}

TEST_F(PackageInstall, RefusedPackagesLeaveTheTargetUnchanged) {
    std::string good = package_of(good_members());
    ASSERT_FALSE(good.empty());
    // A header starts with its member's name, so this is the first byte of the PKGSUM header.
    std::size_t sum_header = good.find("PKGSUM");
    // A run of 512 't' occurs only in the tool's content, and the match is its first byte.
    std::size_t tool_data = good.find(std::string(512, 't'));
    std::size_t description = good.find("a demo package");
    ASSERT_NE(sum_header, std::string::npos);
    ASSERT_NE(tool_data, std::string::npos);

    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        // Flipping the bit 0x10 always gives a different byte, such as 'e' to 'u', and keeps the
        // length.
        bytes[at] ^= 0x10;
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The digest case skips the 512-byte header and the seven characters "sha256 " and so hits the
    // fourth hex digit. Cutting off 700 bytes leaves 324 of the 1024 of the end marker. In the
    // metadata case "demo" in the description becomes "dumo", while the name stays readable for
    // the error message.
    const Case cases[] = {
        {"bit flipped in the metadata", flipped(description + 3)},
        {"bit flipped in file data", flipped(tool_data + 100000)},
        {"bit flipped in a member's header", flipped(good.find("usr/bin/alias"))},
        {"bit flipped in the digest", flipped(sum_header + 512 + 10)},
        {"truncated inside file data", good.substr(0, tool_data + 1000)},
        {"truncated before PKGSUM", good.substr(0, sum_header)},
        {"truncated inside the end marker", good.substr(0, good.size() - 700)},
        {"wrong digest", package_of(good_members(), Sum::wrong)},
        {"no PKGSUM", package_of(good_members(), Sum::none)},
        {"member ../x", package_of(with(good_members(), {file("../x", "up\n")}))},
        {"member etc/../../x", package_of(with(good_members(), {file("etc/../../x", "up\n")}))},
        {"member /x", package_of(with(good_members(), {file("/x", "abs\n")}))},
        {"hard link to ../x", package_of(with(good_members(), {link(TarType::hardlink, "etc/h", "../x")}))},
        {"hard link to a directory", package_of(with(good_members(), {link(TarType::hardlink, "etc/h", "usr")}))},
        {"written through a planted symbolic link",
         package_of(with(good_members(), {link(TarType::symlink, "etc/out", "../../outside"), file("etc/out/x", "x\n")}))},
        {"planted link to the root",
         package_of(with(good_members(), {link(TarType::symlink, "up", "/"), dir("up/tmp"), file("up/tmp/x", "x\n")}))},
        {"written through a link in the target", package_of(with(good_members(), {file("escape/x", "x\n")}))},
        {"directory over an existing link", package_of(with(good_members(), {dir("escape")}))},
        {"file replacing a directory", package_of(with(good_members(), {file("usr/bin", "x\n")}))},
        {"member twice", package_of(with(good_members(), {file("etc/new.conf", "again\n")}))},
        {"the package's own record", package_of(with(good_members(), {dir("var"), dir("var/pdb"), dir("var/pdb/demo"),
                                                                       file("var/pdb/demo/files", "forged\n")}))},
        // The end marker moved behind one more member (another package's PKGINFO).
        {"member after PKGSUM", good.substr(0, good.size() - 1024) + package_of({}).substr(0, 1024) +
                                    std::string(1024, '\0')},
        {"data after the end marker", good + "junk"},
        // A line end in a path would split its line in the package record.
        {"member path with a line end", package_of(with(good_members(), {file("x\n/etc/passwd", "x\n")}))},
        {"member path with a tab", package_of(with(good_members(), {file("etc/a\tb", "x\n")}))},
        {"member path with DEL", package_of(with(good_members(), {file("etc/a\x7f", "x\n")}))},
        {"member path with an escape", package_of(with(good_members(), {dir("etc/\x1b[2J")}))},
        {"hard link to a path with a line end",
         package_of(with(good_members(), {link(TarType::hardlink, "etc/h", "usr/bin/tool\nx")}))},
    };
    // The directory outside is included, so a write that escaped from the root is noticed too.
    auto state = [&] { return snapshot(root) + snapshot(outside); };
    // One snapshot serves all cases, because each refusal has to leave the same state for the
    // next.
    std::string before = state();
    for (Case const& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        Outcome outcome = install(c.bytes, root);
        EXPECT_FALSE(outcome.installed) << c.what;
        EXPECT_EQ(state(), before) << c.what;
        EXPECT_NE(outcome.error.find("demo-1.0"), std::string::npos) << c.what << ": " << outcome.error;
        // One line per refusal: a package must not add lines of its own to the message through a
        // path with a line end, nor may several layers each report it.
        EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 1) << c.what << ": " << outcome.error;
    }
    // The same package whole goes in, so the refusals were the damage's doing.
    EXPECT_TRUE(install(good, root).installed);
    EXPECT_EQ(read_file(root / "usr/bin/tool"), std::string(200000, 't'));
}

// A header block whose 12-byte size field holds size_field as it stands
// (base-256 forms included), with a valid checksum.
std::string raw_header(std::string const& name, char flag, std::string const& size_field) {
    namespace field = libinstall::tar_field;
    // The zeroed block leaves every field that is not set below empty.
    char block[libinstall::kTarBlock] = {};
    EXPECT_TRUE(libinstall::put_tar_text(block, field::name, name));
    EXPECT_TRUE(libinstall::put_tar_number(block, field::mode, 0644));
    EXPECT_TRUE(libinstall::put_tar_number(block, field::mtime, 1000));
    // The copy below takes field::size.length bytes whatever the string holds, so the callers must
    // pass exactly that many.
    EXPECT_EQ(size_field.size(), field::size.length);
    std::memcpy(block + field::size.offset, size_field.data(), field::size.length);
    block[field::typeflag.offset] = flag;
    // The literal is split because \0 followed by 00 would be read as a single octal escape. The
    // eight bytes are "ustar", a NUL and the version "00".
    std::memcpy(block + field::magic.offset, "ustar\0" "00", 8);
    // The checksum comes last because it covers the other fields; a later change to the block
    // would make the header invalid.
    EXPECT_TRUE(libinstall::put_tar_number(block, libinstall::TarField{field::checksum.offset, 7},
                                           libinstall::tar_checksum(block)));
    return std::string(block, sizeof block);
}

// The good package's bytes up to its PKGSUM, then extra, then a PKGSUM
// that matches all of it and the end marker: damage the digest cannot see.
std::string resealed(std::string const& good, std::string const& extra) {
    std::string bytes = good.substr(0, good.find("PKGSUM")) + extra;
    libinstall::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    std::string sum = "sha256 " + libinstall::to_hex(digest.digest()) + "\n";
    // The octal size 110 is 72 bytes: seven for "sha256 ", 64 hex digits and the line end. If the
    // line's form changes, this number has to change with it.
    bytes += raw_header("PKGSUM", '0', std::string("00000000110\0", 12)) + sum;
    // Member data fills whole blocks, so 512 - 72 = 440 zero bytes follow the line.
    bytes.append(libinstall::kTarBlock - sum.size(), '\0');
    return bytes + std::string(2 * libinstall::kTarBlock, '\0');
}

// Base-256 size fields: 0x80, then the value in the last eight bytes.
std::string base256(std::uint64_t value) {
    std::string field("\x80\0\0\0", 4);
    // The most significant byte goes first. With the four bytes above this makes the twelve of the
    // size field; for 2^63 the eight bytes are 0x80 and seven zeros.
    for (int shift = 56; shift >= 0; shift -= 8) field += static_cast<char>(value >> shift);
    return field;
}

// Loading a package file is the check made before a disk is erased: it
// must refuse whatever the installation would refuse.
TEST_F(PackageInstall, LoadCheckAndInstallAgreeOnSizes) {
    std::string good = package_of(good_members());
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* what;
        std::string bytes;
    };
    // For 2^64-1 the padding to a full block is 1 and for 2^64-511 it is 511; both sums are 2^64,
    // which is 0 in 64 bits. A reader that added without checking would skip nothing and go on at
    // the next header, where all looks right. The value 2^63 does not wrap but is negative as a
    // signed number.
    const Case cases[] = {
        // Size plus padding wraps round to no data at all.
        {"member of 2^64-1 bytes", resealed(good, raw_header("etc/huge", '0', base256(~std::uint64_t(0))))},
        {"member of 2^64-511 bytes", resealed(good, raw_header("etc/huge", '0', base256(~std::uint64_t(0) - 510)))},
        {"global header of 2^64-1 bytes", resealed(good, raw_header("g", 'g', base256(~std::uint64_t(0))))},
        {"member of 2^63 bytes", resealed(good, raw_header("etc/huge", '0', base256(std::uint64_t(1) << 63)))},
    };
    std::string before = snapshot(root);
    // No data follows these headers, and the digest matches, so the size itself has to be the
    // reason for the refusal.
    for (Case const& c : cases) expect_refused_by_both(c.what, c.bytes, before);
    // The resealing itself makes good packages.
    std::string sealed = resealed(good, "");
    write_file(work / "sealed.opk", sealed);
    PackageFile package;
    EXPECT_TRUE(package.readFrom((work / "sealed.opk").string())) << package.readError();
    EXPECT_TRUE(install(sealed, root).installed);
}

// A pax extended header holding one record, as raw bytes.
std::string pax_member(std::string const& key, std::string const& value) {
    std::string record = libinstall::pax_record(key, value);
    std::string size_field(12, '\0');
    // Eleven octal digits and the closing NUL fill the twelve bytes. The size is that of the
    // record alone, so it is formatted before the padding is added.
    std::snprintf(size_field.data(), size_field.size(), "%011o", unsigned(record.size()));
    record.append(libinstall::tar_padding(record.size()), '\0');
    // A header of type 'x' applies to the member that follows it, so the caller has to put that
    // member's own header directly behind.
    return raw_header("PaxHeaders/x", 'x', size_field) + record;
}

// Names no file system takes: the load check refuses them as the
// installation would, so that no disk is erased for them.
TEST_F(PackageInstall, LoadCheckAndInstallAgreeOnNames) {
    std::string good = package_of(good_members());
    ASSERT_FALSE(good.empty());
    std::string no_size("00000000000\0", 12);
    std::string deep_path;
    // Twenty parts of 200 characters and the final "f" make 4001. Each single name has only 199,
    // so the length of the whole path is what is wrong.
    for (int i = 0; i < 20; ++i) deep_path += std::string(199, 'd') + "/";
    deep_path += "f";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The target with a NUL byte is built by hand through a pax record. Its explicit length of 4
    // keeps the NUL, after which C functions would see an empty target.
    const Case cases[] = {
        {"link target with a NUL byte", resealed(good, pax_member("linkpath", std::string("\0abc", 4)) +
                                                           raw_header("etc/l", '2', no_size))},
        {"link target of 5000 bytes", package_of(with(good_members(), {link(TarType::symlink, "etc/l", std::string(5000, 'y'))}))},
        {"name of 300 bytes", package_of(with(good_members(), {file("etc/" + std::string(300, 'z'), "x\n")}))},
        {"path of 4001 bytes", package_of(with(good_members(), {file(deep_path, "x\n")}))},
    };
    std::string before = snapshot(root);
    for (Case const& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        expect_refused_by_both(c.what, c.bytes, before);
    }
    // Up to the limits, names go in and load.
    std::string longest = package_of(with(good_members(), {file("etc/" + std::string(255, 'z'), "x\n"),
                                                           link(TarType::symlink, "etc/l", std::string(4000, 'y'))}));
    write_file(work / "longest.opk", longest);
    PackageFile package;
    EXPECT_TRUE(package.readFrom((work / "longest.opk").string())) << package.readError();
    Outcome outcome = install(longest, root);
    EXPECT_TRUE(outcome.installed) << outcome.error;
}

TEST_F(PackageInstall, ConflictsWithTheTarget) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        bool replace;
        bool installed;
        std::string existing;  // a path made in the target first: a directory when it ends in '/'
    };
    // The cases pair each kind of member with each kind of thing in its way. Replacing is about
    // files only: a file and a directory never take each other's place, whatever replace says.
    const Case cases[] = {
        {"an existing file is replaced", {file("etc/motd", "new motd\n")}, true, true, ""},
        {"an existing file refuses the package without replacing", {file("etc/motd", "new motd\n")}, false, false,
         ""},
        {"an existing directory takes new files", {dir("etc"), file("etc/other", "o\n")}, false, true, ""},
        {"a file never replaces a directory", {file("etc", "x\n")}, true, false, ""},
        {"a directory never replaces a file", {dir("etc/keep")}, true, false, ""},
        {"a file below an existing file", {file("etc/keep/x", "x\n")}, true, false, ""},
        {"an earlier record is replaced", {file("etc/other", "o\n")}, false, true, "var/pdb/demo/files"},
        {"a directory where the record goes", {file("etc/other", "o\n")}, true, false, "var/pdb/demo/files/"},
        {"a file where the record's directory goes", {file("etc/other", "o\n")}, true, false, "var/pdb"},
    };
    for (Case const& c : cases) {
        fs::path case_root = work / "cases" / c.what;
        fs::create_directories(case_root);
        // Every case gets its own copy of the root, so none depends on what an earlier one
        // installed. Links are copied as links, or escape would turn into a plain directory.
        fs::copy(root, case_root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (!c.existing.empty()) {
            fs::path existing = case_root / c.existing;
            // For "var/pdb/demo/files/" the whole path becomes a directory, while for "var/pdb"
            // only var is made and the last part becomes a file.
            fs::create_directories(c.existing.back() == '/' ? existing : existing.parent_path());
            if (c.existing.back() != '/') write_file(existing, "earlier\n");
        }
        // The snapshot comes after the obstacle was made, so that the obstacle must survive a
        // refusal as well.
        std::string before = snapshot(case_root);
        Outcome outcome = install(package_of(c.members), case_root, c.replace);
        EXPECT_EQ(outcome.installed, c.installed) << c.what << ": " << outcome.error;
        if (!c.installed) {
            EXPECT_EQ(snapshot(case_root), before) << c.what;
            EXPECT_NE(outcome.error.find("demo-1.0"), std::string::npos) << c.what;
        }
    }
    EXPECT_EQ(read_file(work / "cases" / "an existing file is replaced" / "etc/motd"), "new motd\n");
    EXPECT_EQ(read_file(work / "cases" / "an existing directory takes new files" / "etc/keep"), "kept\n");
    // This case ran without replacing, so the record of an earlier installation is overwritten
    // even when other existing files would refuse the package.
    EXPECT_EQ(read_file(work / "cases" / "an earlier record is replaced" / "var/pdb/demo/files"), "etc/other\n");
}

TEST_F(PackageInstall, RecordsThePackageAndItsPaths) {
    std::string bytes = package_of(good_members());
    Outcome outcome = install(bytes, root);
    ASSERT_TRUE(outcome.installed) << outcome.error;
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(read_file(root / "var/pdb/demo/PKGINFO"), kInfo);
    // The record keeps the order of the package, marks directories with a '/' and lists links by
    // their own path, not their target.
    EXPECT_EQ(read_file(root / "var/pdb/demo/files"),
              "etc/\netc/new.conf\netc/motd\nusr/\nusr/bin/\nusr/bin/tool\nusr/bin/alias\nusr/bin/again\n");
    EXPECT_EQ(fs::read_symlink(root / "usr/bin/alias"), "tool");
    // Both names must be the same file on disk; a copy with equal contents would not do.
    EXPECT_TRUE(fs::equivalent(root / "usr/bin/tool", root / "usr/bin/again"));
    // No temporary file stays behind.
    for (auto const& item : fs::recursive_directory_iterator(root)) {
        // Staged files have names that begin with .opk- until they get their final ones, so such a
        // name left behind means that a step was not finished.
        EXPECT_EQ(item.path().filename().string().rfind(".opk-", 0), std::string::npos) << item.path();
    }
}

// Enough members, with long paths, that the record of the paths grows many
// times: the list in var/pdb still gives every member once in the package's
// order, normalized, directories with their '/', a directory declared after
// its contents and again at its declarations; hard links find their
// targets among many members staged beside their final names.
TEST_F(PackageInstall, RecordsManyMembersInTheirOrder) {
    std::vector<Member> members = {dir("etc"), file("etc/first", "1\n")};
    std::string const dir_name = "usr/share/" + std::string(150, 'd');
    std::string const file_name(200, 'f');
    std::string last_file = "etc/first";
    for (int n = 0; n < 1200; ++n) {
        std::string dir_path = dir_name + std::to_string(n / 100);
        // Twelve directories take 100 members each. Numbers 3, 7 and 11 are not declared here but
        // after their contents; of the others the odd ones carry a leading "./", which the record
        // has to drop.
        if (n % 100 == 0 && n / 100 % 4 != 3) members.push_back(dir(n % 200 == 0 ? dir_path : "./" + dir_path));
        std::string path = dir_path + "/" + file_name + std::to_string(n);
        // Of every nine members one is a symbolic link and the next a hard link, and the other
        // seven are regular files.
        if (n % 9 == 4) {
            members.push_back(link(TarType::symlink, path, "elsewhere"));
        } else if (n % 9 == 5) {
            members.push_back(link(TarType::hardlink, path, last_file));
        } else {
            members.push_back(file(path, std::to_string(n)));
            // Only regular files are remembered, so a hard link never points to another link.
            // Member 1193 is a hard link, 1192 a symbolic one, and the target is therefore 1191.
            last_file = path;
        }
        if (n % 100 == 99 && n / 100 % 4 == 3) members.push_back(dir(dir_path));
    }
    // etc is declared a second time, and the record is expected to list it twice.
    members.push_back(dir("etc"));
    members.push_back(file("etc/last", "2\n"));
    std::string expected;
    for (Member const& m : members) {
        std::string const& path = m.entry.path;
        // The expected list is worked out from the members: "./usr/x" becomes "usr/x", and all
        // other paths stay as they are.
        expected += path.rfind("./", 0) == 0 ? path.substr(2) : path;
        expected += m.entry.type == TarType::directory ? "/\n" : "\n";
    }
    // Into new directories, then again over itself, where every member goes
    // to a directory in the target beside its final name and each hard link
    // finds its target there.
    std::string const bytes = package_of(members);
    for (const char* round : {"new", "again"}) {
        Outcome outcome = install(bytes, root);
        ASSERT_TRUE(outcome.installed) << round << ": " << outcome.error;
        EXPECT_EQ(read_file(root / "var/pdb/demo/files"), expected) << round;
        EXPECT_EQ(read_file(root / "etc/last"), "2\n") << round;
        EXPECT_EQ(read_file(root / (dir_name + "11") / (file_name + "1199")), "1199") << round;
        EXPECT_EQ(fs::read_symlink(root / (dir_name + "0") / (file_name + "4")), "elsewhere") << round;
        // 1193 leaves 5 when divided by nine, so it is a hard link to 1191, the last regular file
        // before it.
        EXPECT_TRUE(fs::equivalent(root / (dir_name + "11") / (file_name + "1193"),
                                   root / (dir_name + "11") / (file_name + "1191")))
            << round;
    }
    for (auto const& item : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(item.path().filename().string().rfind(".opk-", 0), std::string::npos) << item.path();
    }
}

TEST_F(PackageInstall, FilesBelowAKeptDirectoryStayAndAreStillRecorded) {
    // orba/storehouse begins with the same characters as orba/store but does not lie below it, so
    // a plain comparison of prefixes would keep it by mistake. The hard link names a file that may
    // be the kept one.
    std::vector<Member> members = {dir("orba"), dir("orba/store"), file("orba/store/rc.conf", "defaults\n"),
                                   file("orba/store/new.conf", "new\n"),
                                   link(TarType::hardlink, "orba/store/again", "orba/store/rc.conf"),
                                   file("orba/storehouse", "not below it\n"), file("etc/motd", "new motd\n")};
    std::string bytes = package_of(members);
    struct Case {
        const char* what;
        std::string keep_below;
        bool replace;
        std::string rc_conf;  // afterwards
    };
    const Case cases[] = {
        {"kept", "orba/store", true, "operator's\n"},
        {"kept without replacing elsewhere", "orba/store", false, "operator's\n"},
        {"nothing kept", "", true, "defaults\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same files: what the previous one installed or recorded is
        // removed and the operator's versions are written again.
        fs::remove_all(root / "orba");
        fs::remove_all(root / "var");
        fs::create_directories(root / "orba/store");
        write_file(root / "orba/store/rc.conf", "operator's\n");
        write_file(root / "orba/storehouse", "old\n");
        write_file(root / "etc/motd", "old motd\n");
        std::istringstream in(bytes);
        libinstall::InstallOptions options;
        options.root = root.string();
        options.replace = c.replace;
        options.keep_existing_below = c.keep_below;
        bool installed = libinstall::install_package(in, options, nullptr);
        // Keeping applies only below the given directory. orba/storehouse and etc/motd exist
        // outside it, so without replacing the package is refused as a whole and not even new.conf
        // goes in.
        if (!c.replace) {
            // Files outside the kept directory still refuse the package.
            EXPECT_FALSE(installed);
            EXPECT_EQ(read_file(root / "orba/store/rc.conf"), "operator's\n");
            EXPECT_FALSE(fs::exists(root / "orba/store/new.conf"));
            continue;
        }
        ASSERT_TRUE(installed);
        EXPECT_EQ(read_file(root / "orba/store/rc.conf"), c.rc_conf);
        EXPECT_EQ(read_file(root / "orba/store/new.conf"), "new\n");
        // The link joins whichever rc.conf ends up in place. When the operator's file was kept,
        // both names are that file and not the package's version.
        EXPECT_TRUE(fs::equivalent(root / "orba/store/again", root / "orba/store/rc.conf"));
        EXPECT_EQ(read_file(root / "orba/storehouse"), "not below it\n");
        EXPECT_EQ(read_file(root / "etc/motd"), "new motd\n");
        // The record is the same whether or not a file was kept, since it lists what the package
        // contains.
        EXPECT_EQ(read_file(root / "var/pdb/demo/files"),
                  "orba/\norba/store/\norba/store/rc.conf\norba/store/new.conf\norba/store/again\n"
                  "orba/storehouse\netc/motd\n");
        for (auto const& item : fs::recursive_directory_iterator(root)) {
            EXPECT_EQ(item.path().filename().string().rfind(".opk-", 0), std::string::npos) << item.path();
        }
    }
}

// Runs Repo::init and Repo::installFrom in a child chrooted into root, as
// an installer child does; the child's exit status tells what the map held
// (0: the package under its name with the expected result).
int install_in_child(fs::path const& root, bool into_running_system, std::string const& bytes, bool expect) {
    // A change of root cannot simply be undone, and Repo::getRepo hands out one shared object, so
    // each call gets a process of its own to keep the tests from affecting each other.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 3 tells a failed change of root, which needs privileges, from a wrong result,
        // which gives 1.
        if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(3);
        Repo& repo = Repo::getRepo();
        repo.init(into_running_system);
        std::istringstream in(bytes);
        std::map<std::string, bool> installed;
        bool ok = repo.installFrom(in, Repo::kReplaceFiles, installed);
        // The count is checked before the name is looked up, because operator[] would add a
        // missing entry.
        bool map_right = installed.size() == 1 && installed.count("demo") && installed["demo"] == expect;
        ::_exit(ok == expect && map_right ? 0 : 1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, so comparing it with 0 asks both that the child exited normally
    // and that its code was 0. It stays -1 if the wait failed.
    return status;
}

TEST_F(PackageInstall, RepoInstallsBelowTheCurrentRoot) {
    std::string good = package_of(good_members());
    // The end marker and the PKGSUM member take 1024 bytes each, so cutting off 2000 leaves just
    // the first 48 bytes of the PKGSUM header.
    std::string damaged = good.substr(0, good.size() - 2000);
    std::string before = snapshot(root);
    EXPECT_EQ(install_in_child(root, false, damaged, false), 0);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(install_in_child(root, false, good, true), 0);
    EXPECT_EQ(read_file(root / "etc/new.conf"), "new\n");
    EXPECT_TRUE(fs::exists(root / "var/pdb/demo/files"));

    // Into the running environment: the same files, and no record.
    fs::path running = work / "running";
    fs::create_directories(running);
    EXPECT_EQ(install_in_child(running, true, good, true), 0);
    EXPECT_EQ(read_file(running / "usr/bin/tool"), std::string(200000, 't'));
    // The whole var directory must be missing, because no member brings it and only a record would
    // have created it.
    EXPECT_FALSE(fs::exists(running / "var"));
}

TEST(PackageInfoText, Rules) {
    struct Case {
        std::string text;
        bool valid;
        std::string name;
        std::string depends;
    };
    // Keys may come in any order and unknown ones are ignored, but a repeated key that counts is
    // an error, as is a missing or empty name or version. A name of 31 characters passes and one
    // of 32 does not. Lines may end in CR and LF.
    const Case cases[] = {
        {"name: a\nversion: 1\n", true, "a", ""},
        {"name: net-tools.x_1+2\nversion: 1.0-3\ndepends: base  libc\tzlib\nhomepage: ignored\n", true,
         "net-tools.x_1+2", "base libc zlib"},
        {"version: 1\r\nname: crlf\r\n", true, "crlf", ""},
        {"name: " + std::string(31, 'n') + "\nversion: 1\n", true, std::string(31, 'n'), ""},
        {"name: " + std::string(32, 'n') + "\nversion: 1\n", false, "", ""},
        {"name: a\nversion: 1\nname: b\n", false, "", ""},
        {"name: a\nversion: 1\ndepends: x\ndepends: y\n", false, "", ""},
        {"version: 1\n", false, "", ""},
        {"name: a\n", false, "", ""},
        {"name: a\nversion:\n", false, "", ""},
        {"name: a\nversion: 1 2\n", false, "", ""},
        {"name: Upper\nversion: 1\n", false, "", ""},
        {"name: -dash\nversion: 1\n", false, "", ""},
        {"name: a/b\nversion: 1\n", false, "", ""},
        {"name: a\nversion: 1\ndepends: ok Bad\n", false, "", ""},
        {"name: a\nversion: 1\njust words\n", false, "", ""},
    };
    for (Case const& c : cases) {
        PackageInfo info;
        std::string why;
        bool valid = libinstall::parse_package_info(c.text, info, why);
        EXPECT_EQ(valid, c.valid) << c.text << why;
        if (!valid) {
            // A refusal always has to give a reason, since the reader's error text would otherwise
            // be empty.
            EXPECT_FALSE(why.empty()) << c.text;
        }
        if (valid) {
            EXPECT_EQ(info.name, c.name);
            std::string depends;
            // The names are joined with single blanks, so "base  libc\tzlib" in the text compares
            // as "base libc zlib" and an empty entry between two separators would show.
            for (PackageDep const& dep : info.dependencies) depends += (depends.empty() ? "" : " ") + dep.name;
            EXPECT_EQ(depends, c.depends) << c.text;
        }
    }
}

TEST_F(PackageInstall, ReadFromVerifiesTheWholeFile) {
    std::string good = package_of(good_members(), Sum::good, std::string(kInfo) + "depends: base libc\n");
    write_file(work / "good.opk", good);
    // One byte in the middle is replaced, so the length stays the same. It falls into the long run
    // of 't', where the '!' surely differs.
    write_file(work / "damaged.opk", good.substr(0, good.size() / 2) + "!" + good.substr(good.size() / 2 + 1));
    write_file(work / "empty.opk", "");

    PackageFile package;
    ASSERT_TRUE(package.readFrom((work / "good.opk").string())) << package.readError();
    EXPECT_EQ(package.getFullName(), "demo-1.0");
    EXPECT_EQ(package.description, "a demo package");
    ASSERT_EQ(package.dependencies.size(), 2u);
    EXPECT_EQ(package.dependencies[1].name, "libc");
    EXPECT_EQ(package.path, (work / "good.opk").string());

    // The cases are a wrong digest, a file without content and a file that does not exist. All use
    // the object that has just held a good package.
    for (const char* bad : {"damaged.opk", "empty.opk", "missing.opk"}) {
        // The same object read again forgets the earlier package.
        EXPECT_FALSE(package.readFrom((work / bad).string())) << bad;
        // With no name read, the full name falls back to the name of the file, so that a message
        // can still say which package was bad.
        EXPECT_EQ(package.getFullName(), bad);
        EXPECT_EQ(package.name, "");
        EXPECT_TRUE(package.dependencies.empty());
        EXPECT_FALSE(package.readError().empty()) << bad;
    }
}

// A failure at the package's last member, after new subtrees were filled
// and members of existing directories staged beside their final names:
// a digest that does not match, and a file system that fills up.
TEST_F(PackageInstall, FailureAtTheLastMemberLeavesTheTargetAsItWas) {
    // A small file system of the test's own, in a mount namespace of the
    // test process, so that the mount goes with the process whatever happens.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // Mounts may be shared between namespaces, and the small file system would then show up
    // outside this process. Making them all private first prevents that.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // The target is that file system's root; what the test keeps (the
    // error output) lies outside it.
    fs::path target = work / "full" / "root";
    fs::create_directories(target);
    // One MiB holds the roughly 600 KB of the regular members but not a further file of 2 MiB, so
    // writing fails exactly at the member added last.
    ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    fs::copy(root, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // var exists before the installation but var/pdb does not, which makes the record's place a
    // new subtree below an existing directory.
    fs::create_directories(target / "var");
    timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Even the times of the root and of var are fixed, so that a directory touched by a failed
    // attempt and not restored shows in the snapshot.
    for (fs::path p : {target / "etc" / "keep", target / "etc" / "motd", target / "etc", target / "var", target}) {
        ::utimensat(AT_FDCWD, p.c_str(), old_times, AT_SYMLINK_NOFOLLOW);
    }

    // New subtrees at the root (usr), below an existing directory (etc/new.d)
    // and for the record (var/pdb); new and replaced files in etc; hard
    // links across the two kinds of place.
    std::vector<Member> members = {
        dir("etc"), file("etc/new.conf", "new\n"), file("etc/motd", "new motd\n"), dir("etc/new.d"),
        file("etc/new.d/a", "a\n"), dir("usr"), dir("usr/bin"), file("usr/bin/tool", std::string(200000, 't'), 0755),
        link(TarType::symlink, "usr/bin/alias", "tool"), link(TarType::hardlink, "etc/tool", "usr/bin/tool"),
        link(TarType::hardlink, "usr/bin/conf", "etc/new.conf"), file("usr/lib/deep/er/x", "x\n"),
        // Enough data that the digest is computed on the reader's thread.
        file("usr/lib/data", std::string(400000, 'd'))};
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the first case every file is written before the digest is found wrong. In the others
    // space runs out while the big file is written, once in a tree that could be dropped whole and
    // once beside files that must stay.
    const Case cases[] = {
        {"digest mismatch", package_of(members, Sum::wrong)},
        {"full at the last member, in a new subtree",
         package_of(with(members, {file("usr/lib/big", std::string(2 << 20, 'b'))}))},
        {"full at the last member, in an existing directory",
         package_of(with(members, {file("etc/big", std::string(2 << 20, 'b'))}))},
    };
    std::string before = snapshot(target);
    for (Case const& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        Outcome outcome = install(c.bytes, target);
        EXPECT_FALSE(outcome.installed) << c.what;
        // The comparison also covers modification times, so removing the staged files is not
        // enough; the times of etc, var and the root have to be put back too.
        EXPECT_EQ(snapshot(target), before) << c.what;
        EXPECT_NE(outcome.error.find("demo-1.0"), std::string::npos) << c.what << ": " << outcome.error;
    }
    // The same members with their digest go in, into both kinds of place.
    Outcome outcome = install(package_of(members), target);
    // The members need more than half of the small file system, so they fit only if the refused
    // attempts gave back the space they had taken.
    EXPECT_TRUE(outcome.installed) << outcome.error;
    EXPECT_EQ(read_file(target / "etc/motd"), "new motd\n");
    EXPECT_EQ(read_file(target / "etc/keep"), "kept\n");
    EXPECT_EQ(read_file(target / "etc/new.d/a"), "a\n");
    EXPECT_EQ(read_file(target / "usr/lib/deep/er/x"), "x\n");
    // One hard link goes from an existing directory into a new subtree and the other the opposite
    // way. Both must hold after everything has been moved to its final place.
    EXPECT_TRUE(fs::equivalent(target / "usr/bin/tool", target / "etc/tool"));
    EXPECT_TRUE(fs::equivalent(target / "etc/new.conf", target / "usr/bin/conf"));
    // usr/lib/deep and usr/lib/deep/er were created on the way to a file but are no members of the
    // package, so they are not listed.
    EXPECT_EQ(read_file(target / "var/pdb/demo/files"),
              "etc/\netc/new.conf\netc/motd\netc/new.d/\netc/new.d/a\nusr/\nusr/bin/\nusr/bin/tool\n"
              "usr/bin/alias\netc/tool\nusr/bin/conf\nusr/lib/deep/er/x\nusr/lib/data\n");
    struct stat st;
    ASSERT_EQ(::lstat((target / "usr/bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Creating the files in usr/bin changed its time, so the declared one can only be there if it
    // was set after the contents.
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    for (auto const& item : fs::recursive_directory_iterator(target)) {
        EXPECT_EQ(item.path().filename().string().rfind(".opk-", 0), std::string::npos) << item.path();
    }
    // TearDown removes the work tree, and a directory on which something is still mounted cannot
    // be removed.
    EXPECT_EQ(::umount(target.c_str()), 0) << std::strerror(errno);
}

}  // namespace
