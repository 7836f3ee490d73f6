// The tar reader on hand-made header blocks: number fields in the forms
// writers use, and pax records that change or break a member.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "libinstall/tar_format.h"
#include "libinstall/tar_reader.h"
#include "libinstall/tar_writer.h"

using libinstall::TarEntry;
using libinstall::TarField;
using libinstall::TarReader;
namespace field = libinstall::tar_field;

namespace {

// Writes each form into the uid field of an otherwise zeroed block and parses it from there.
TEST(TarNumber, FormsWritersUse) {
    struct Case {
        std::string bytes;  // the 8-byte field
        bool valid;
        std::uint64_t value;
    };
    // The explicit length 8 keeps the NUL bytes inside the strings. In the binary form the high
    // bit of the first byte marks a big-endian number: 0x2dc6c0 is 3000000. Blank and all-NUL
    // fields count as 0, while the digit 8, which is not octal, and a blank between digits make a
    // field invalid.
    const Case cases[] = {
        {std::string("0000644\0", 8), true, 0644},
        {std::string("   644 \0", 8), true, 0644},
        {std::string("0000644 ", 8), true, 0644},
        {std::string(8, '\0'), true, 0},
        {std::string("        ", 8), true, 0},
        {std::string("\x80\0\0\0\0\x2d\xc6\xc0", 8), true, 3000000},
        {std::string("0000648\0", 8), false, 0},
        {std::string("00 00644", 8), false, 0},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), false, 0},  // negative
    };
    for (Case const& c : cases) {
        char block[libinstall::kTarBlock] = {};
        std::memcpy(block + field::uid.offset, c.bytes.data(), 8);
        // No case expects 12345, so a parser that reports success without storing a number is
        // caught.
        std::uint64_t value = 12345;
        bool valid = libinstall::parse_tar_number(block, field::uid, value);
        EXPECT_EQ(valid, c.valid) << c.bytes;
        // The value is compared only after success; what a failed parse leaves in it is not laid
        // down here.
        if (valid) {
            EXPECT_EQ(value, c.value) << c.bytes;
        }
    }
}

// A header block for a member, with a valid checksum.
std::string header(std::string const& name, char flag, std::uint64_t size) {
    // Starts zeroed, so the fields not set below, such as the link name, read as empty.
    char block[libinstall::kTarBlock] = {};
    EXPECT_TRUE(libinstall::put_tar_text(block, field::name, name));
    EXPECT_TRUE(libinstall::put_tar_number(block, field::mode, 0644));
    EXPECT_TRUE(libinstall::put_tar_number(block, field::uid, 0));
    EXPECT_TRUE(libinstall::put_tar_number(block, field::gid, 0));
    EXPECT_TRUE(libinstall::put_tar_number(block, field::size, size));
    EXPECT_TRUE(libinstall::put_tar_number(block, field::mtime, 1000));
    block[field::typeflag.offset] = flag;
    // The literal is in two parts because "\000" would be a single octal escape. Together they
    // give the eight bytes of magic and version: "ustar", a NUL and "00".
    std::memcpy(block + field::magic.offset, "ustar\0" "00", 8);
    // This has to be the last write: the sum covers the other fields, so changing one of them
    // afterwards would make the header invalid. The field is passed with a width of 7, one less
    // than the eight bytes a tar checksum field has.
    EXPECT_TRUE(libinstall::put_tar_number(block, TarField{field::checksum.offset, 7},
                                           libinstall::tar_checksum(block)));
    // The length is passed explicitly because the block is full of NUL bytes, and the text would
    // otherwise end at the first one.
    return std::string(block, sizeof block);
}

std::string padded(std::string data) {
    // Member data fills whole 512-byte blocks, so "abc" is followed by 509 zero bytes. The header
    // still records the unpadded size.
    data.append(libinstall::tar_padding(data.size()), '\0');
    return data;
}

// A pax header with the records, then a regular member "file" holding data.
std::string with_pax(std::string const& records, std::string const& data = "abc") {
    // The 'x' member comes first because its records apply to the member that follows it. The 1024
    // zero bytes at the end are the two zero blocks that close an archive.
    return header("PaxHeaders/file", 'x', records.size()) + padded(records) + header("file", '0', data.size()) +
           padded(data) + std::string(1024, '\0');
}

TEST(TarReader, PaxRecords) {
    struct Case {
        const char* what;
        std::string archive;
        bool valid;
        std::string path;
        std::int64_t mtime;
        std::uint32_t nsec;
        std::uint32_t uid;
    };
    // That is 271 characters with a last component of 120, more than the 100 bytes of a ustar name
    // field, so only a pax record can carry it.
    const std::string long_path = std::string(150, 'p') + "/" + std::string(120, 'q');
    // Where no record changes them, path, mtime and uid come from the header: "file", 1000 and 0.
    // The nanoseconds count forward from the second, so -1.5 is stored as -2 plus 500000000. "8
    // pathx\n" really is eight bytes long, which leaves the absent '=' as its only fault. The
    // group 4294967296 is one more than 32 bits can hold.
    const Case cases[] = {
        {"long path", with_pax(libinstall::pax_record("path", long_path)), true, long_path, 1000, 0, 0},
        {"time with a fraction", with_pax(libinstall::pax_record("mtime", "1500000000.25")), true, "file",
         1500000000, 250000000, 0},
        {"time before 1970", with_pax(libinstall::pax_record("mtime", "-1.5")), true, "file", -2, 500000000, 0},
        {"large owner and an unknown key",
         with_pax(libinstall::pax_record("uid", "4000000000") + libinstall::pax_record("SCHILY.xattr.x", "y")),
         true, "file", 1000, 0, 4000000000u},
        {"record length too long", with_pax("99 path=x\n"), false, "", 0, 0, 0},
        {"record length too short", with_pax("5 path=abc\n"), false, "", 0, 0, 0},
        {"record without '='", with_pax("8 pathx\n"), false, "", 0, 0, 0},
        {"bad number", with_pax(libinstall::pax_record("uid", "12a")), false, "", 0, 0, 0},
        {"owner beyond 32 bits", with_pax(libinstall::pax_record("gid", "4294967296")), false, "", 0, 0, 0},
        {"extended header and then the end",
         header("PaxHeaders/file", 'x', libinstall::pax_record("path", "ab").size()) +
             padded(libinstall::pax_record("path", "ab")) + std::string(1024, '\0'),
         false, "", 0, 0, 0},
    };
    for (Case const& c : cases) {
        std::istringstream in(c.archive);
        TarReader reader(in);
        TarEntry entry;
        int got = reader.next(entry);
        // next gives 1 for a member, 0 at the end of the archive and -1 for a broken one. An
        // archive that stops after an extended header is broken, not merely finished.
        EXPECT_EQ(got, c.valid ? 1 : -1) << c.what << ": " << reader.error();
        if (got != 1) continue;
        EXPECT_EQ(entry.path, c.path) << c.what;
        EXPECT_EQ(entry.mtime, c.mtime) << c.what;
        EXPECT_EQ(entry.mtime_nsec, c.nsec) << c.what;
        EXPECT_EQ(entry.uid, c.uid) << c.what;
        const char* data;
        // The three data bytes are expected in a single piece, without their padding.
        ASSERT_EQ(reader.data_piece(&data), 3) << c.what;
        EXPECT_EQ(std::string(data, 3), "abc") << c.what;
        // From the end of the data the reader has to pass the 509 padding bytes by itself to find
        // the closing blocks.
        EXPECT_EQ(reader.next(entry), 0) << c.what;
    }
}

TEST(TarReader, SizeFromPaxAndDigestBeforeEachMember) {
    // with_pax closes its archive with 1024 zero bytes. They are cut off below so that a second
    // member can follow, and new ones are added after it.
    std::string first = with_pax(libinstall::pax_record("size", "5"), "hello");
    // The ustar size field says 5 as well; a pax size overrides whatever it says.
    std::string archive = first.substr(0, first.size() - 1024) + header("second", '0', 0) + std::string(1024, '\0');
    std::istringstream in(archive);
    TarReader reader(in);
    TarEntry entry;
    ASSERT_EQ(reader.next(entry), 1);
    EXPECT_EQ(entry.size, 5u);
    // The first member's data has not been read, so next must skip "hello" and its padding, and
    // those skipped bytes must still enter the digest.
    ASSERT_EQ(reader.next(entry), 1);
    EXPECT_EQ(entry.path, "second");
    // Everything before the second member's header, the first's pax record included.
    libinstall::Sha256 expected;
    // Four blocks, 2048 bytes: the pax header, its padded record, the header of "file" and its
    // padded data.
    std::size_t before_second = first.size() - 1024;
    expected.update(archive.data(), before_second);
    // The digest is asked for while "second" is the current member, so it must leave out that
    // member's own header.
    EXPECT_EQ(libinstall::to_hex(reader.digest_before_member().digest()), libinstall::to_hex(expected.digest()));
    EXPECT_EQ(reader.next(entry), 0);
    EXPECT_TRUE(reader.only_zeros_follow());
}

// A header field ends at its first NUL, so a name holding one would be
// read back cut: the writer refuses it and writes nothing.
TEST(TarWriter, RefusesNamesHoldingANulByte) {
    // An empty link makes the entry a directory, any other link a symlink.
    struct Case {
        const char* what;
        std::string path;
        std::string link;
        bool written;
    };
    // The strings with a NUL are built with an explicit length, as a plain literal would end at
    // the NUL and the case would test nothing.
    const Case cases[] = {
        {"plain name", "etc/a", "", true},
        {"NUL in a short path", std::string("etc/a\0b", 7), "", false},
        {"NUL in a path needing a pax record", std::string(150, 'p') + std::string("\0q", 2), "", false},
        {"NUL in a link", "etc/l", std::string("x\0y", 3), false},
    };
    for (Case const& c : cases) {
        int fd = ::memfd_create("archive", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        TarEntry entry;
        entry.path = c.path;
        entry.link = c.link;
        // Neither type carries data, so one header block is the entire member and the size check
        // below can count blocks.
        entry.type = c.link.empty() ? libinstall::TarType::directory : libinstall::TarType::symlink;
        {
            // The writer lives in its own block, so it is gone before the file is measured.
            libinstall::TarWriter tar(fd);
            EXPECT_EQ(tar.add_header(entry), c.written) << c.what;
            // Finishing must succeed after a refused entry too: a refusal leaves the archive
            // usable.
            EXPECT_TRUE(tar.finish()) << c.what;
        }
        off_t size = ::lseek(fd, 0, SEEK_END);
        // Two closing blocks come in either case, 1024 bytes; an accepted entry adds its header,
        // which makes 1536. A refused path must not leave a pax header behind either.
        EXPECT_EQ(size, off_t(c.written ? 3 : 2) * off_t(libinstall::kTarBlock)) << c.what;
        ::close(fd);
    }
}

}  // namespace
