// The parts of the tar archive format that the reader and the writer share:
// the 512-byte header block, its numeric fields and pax records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace libinstall {

constexpr std::size_t kTarBlock = 512;

// Field offsets and lengths of a ustar header block.
struct TarField {
    std::size_t offset;
    std::size_t length;
};
namespace tar_field {
constexpr TarField name{0, 100}, mode{100, 8}, uid{108, 8}, gid{116, 8}, size{124, 12},
    mtime{136, 12}, checksum{148, 8}, typeflag{156, 1}, linkname{157, 100}, magic{257, 6},
    version{263, 2}, uname{265, 32}, gname{297, 32}, devmajor{329, 8}, devminor{337, 8},
    prefix{345, 155};
}

// What a member is.
enum class TarType { regular, hardlink, symlink, chardev, blockdev, directory, fifo };

// One member as the archive describes it (after any pax or long-name
// records that precede its header).
struct TarEntry {
    std::string path;
    std::string link;  // target of a symbolic or hard link
    TarType type = TarType::regular;
    std::uint64_t size = 0;  // bytes of data that follow the header
    std::uint32_t mode = 0;  // permission bits (07777)
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtime_nsec = 0;
    std::uint32_t devmajor = 0;
    std::uint32_t devminor = 0;
};

// Bytes of padding after length bytes of member data.
inline std::size_t tar_padding(std::uint64_t length) {
    return static_cast<std::size_t>((kTarBlock - length % kTarBlock) % kTarBlock);
}

// Reads a numeric field: octal digits (blank- or NUL-terminated, leading
// blanks allowed) or base-256 when the first byte has its high bit set.
// False when the field holds anything else.
bool parse_tar_number(const char* block, TarField field, std::uint64_t& value);

// Writes value as zero-padded octal with a terminating NUL; false when it
// does not fit (the caller then needs a pax record).
bool put_tar_number(char* block, TarField field, std::uint64_t value);

// Copies text into a field (NUL-padded, not necessarily terminated); false
// when it is longer than the field.
bool put_tar_text(char* block, TarField field, std::string_view text);

// The text of a field up to its first NUL.
std::string tar_text(const char* block, TarField field);

// The header's checksum (the sum of its bytes, the checksum field counted
// as blanks).
std::uint32_t tar_checksum(const char* block);

// One pax record "LEN KEY=VALUE\n", LEN counting the whole record.
std::string pax_record(std::string_view key, std::string_view value);

}  // namespace libinstall
