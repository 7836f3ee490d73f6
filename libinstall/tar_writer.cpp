/*
 * Builds tar headers and streams them, with the members' data, to a descriptor through one buffer.
 * All output passes through put(), which hashes the bytes as it takes them and writes the buffer
 * out when it is full. Calls follow the archive's order: add_header(), the data and end_data() for
 * each member, then finish(); add_file() does the first three in one go. Bytes may wait in the
 * buffer until finish(), and nothing else writes the last of them.
 */
#include "libinstall/tar_writer.h"

#include <cerrno>
#include <cstring>

#include "base/sys.h"

namespace libinstall {
namespace {

constexpr std::size_t kBuffer = 1 << 20;

// The counterpart of type_of() in the reader, which takes two more flags as regular files.
char flag_of(TarType type) {
    switch (type) {
    case TarType::regular: return '0';
    case TarType::hardlink: return '1';
    case TarType::symlink: return '2';
    case TarType::chardev: return '3';
    case TarType::blockdev: return '4';
    case TarType::directory: return '5';
    case TarType::fifo: return '6';
    }
    return '0';
}

// Splits path into the ustar prefix and name fields; false when it fits
// neither way.
bool split_path(std::string const& path, std::string& prefix, std::string& name) {
    if (path.size() <= tar_field::name.length) {
        prefix.clear();
        name = path;
        return true;
    }
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // Slashes are tried from the left, so once a prefix is too long every later one is as
        // well.
        if (slash > tar_field::prefix.length) break;
        // The first slash that leaves a short enough name is taken. In a path of 150 bytes with
        // slashes at 30 and 60, the first leaves 119 bytes, over the 100 of the field; the second
        // leaves 89, with a prefix of 60. The last test keeps a directory's closing slash from
        // giving an empty name.
        if (path.size() - slash - 1 <= tar_field::name.length && slash + 1 < path.size()) {
            prefix = path.substr(0, slash);
            name = path.substr(slash + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

TarWriter::TarWriter(int fd) : fd_(fd), buffer_(new char[kBuffer]) {}

bool TarWriter::flush() {
    if (used_ > 0 && !base::write_all(fd_, buffer_.get(), used_)) {
        error_ = std::strerror(errno);
        return false;
    }
    used_ = 0;
    return true;
}

bool TarWriter::put(const void* data, std::size_t length) {
    // Hashed on entry and not when written, so digest() also covers what still waits in the
    // buffer.
    hash_.update(data, length);
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // A full buffer is written only when more bytes come. After this line there is room, so
        // take is never 0 and the loop moves on.
        if (used_ == kBuffer && !flush()) return false;
        std::size_t take = std::min(length, kBuffer - used_);
        std::memcpy(buffer_.get() + used_, bytes, take);
        used_ += take;
        bytes += take;
        length -= take;
    }
    return true;
}

bool TarWriter::write_header(TarEntry const& entry, std::string const& name, std::string const& prefix,
                             char flag) {
    char block[kTarBlock] = {};
    put_tar_text(block, tar_field::name, name);
    put_tar_text(block, tar_field::prefix, prefix);
    put_tar_number(block, tar_field::mode, entry.mode & 07777);
    // Fields that do not fit stay zero; the pax record before holds them.
    put_tar_number(block, tar_field::uid, entry.uid);
    put_tar_number(block, tar_field::gid, entry.gid);
    put_tar_number(block, tar_field::size, entry.size);
    put_tar_number(block, tar_field::mtime, entry.mtime < 0 ? 0 : static_cast<std::uint64_t>(entry.mtime));
    block[tar_field::typeflag.offset] = flag;
    if (entry.link.size() <= tar_field::linkname.length) put_tar_text(block, tar_field::linkname, entry.link);
    // The literal is in two parts because "\000" would be read as a single octal escape. With this
    // magic the reader also looks at the prefix field.
    std::memcpy(block + tar_field::magic.offset, "ustar\0" "00", 8);
    if (entry.type == TarType::chardev || entry.type == TarType::blockdev) {
        put_tar_number(block, tar_field::devmajor, entry.devmajor);
        put_tar_number(block, tar_field::devminor, entry.devminor);
    }
    // Must come after every other field is set, since the sum covers the whole block.
    std::uint32_t sum = tar_checksum(block);
    // Six octal digits are always enough: 512 bytes of 255 add up to 130560, or 0377000. The last
    // byte of the field is the blank set below.
    put_tar_number(block, TarField{tar_field::checksum.offset, 7}, sum);
    block[tar_field::checksum.offset + 7] = ' ';
    return put(block, sizeof block);
}

bool TarWriter::add_header(TarEntry const& entry) {
    // A header field ends at its first NUL: such a name would be read back cut.
    if (entry.path.find('\0') != std::string::npos || entry.link.find('\0') != std::string::npos) {
        error_ = "a path holding a NUL byte";
        return false;
    }
    std::string path = entry.path;
    // Added before the path is split, so that the slash counts towards the length of the field.
    if (entry.type == TarType::directory && !path.empty() && path.back() != '/') path += '/';
    std::string prefix, name;
    std::string records;
    if (!split_path(path, prefix, name)) {
        records += pax_record("path", path);
        // The cut name serves programs that ignore pax records; TarReader takes the full path from
        // the record.
        name = path.substr(0, tar_field::name.length);
        prefix.clear();
    }
    if (entry.link.size() > tar_field::linkname.length) records += pax_record("linkpath", entry.link);
    // Eleven octal digits reach 8589934591, one byte short of 8 GiB; the owner fields below have
    // seven, up to 2097151.
    if (entry.size > 077777777777ull) records += pax_record("size", std::to_string(entry.size));
    if (entry.mtime < 0 || entry.mtime > 077777777777ll) records += pax_record("mtime", std::to_string(entry.mtime));
    if (entry.uid > 07777777) records += pax_record("uid", std::to_string(entry.uid));
    if (entry.gid > 07777777) records += pax_record("gid", std::to_string(entry.gid));
    if (!records.empty()) {
        TarEntry pax;
        pax.mode = 0644;
        pax.size = records.size();
        pax.mtime = entry.mtime < 0 ? 0 : entry.mtime;
        std::string pax_name = "PaxHeaders/" + name;
        if (!write_header(pax, pax_name.substr(0, tar_field::name.length), "", 'x')) return false;
        if (!put(records.data(), records.size())) return false;
        static const char zeros[kTarBlock] = {};
        if (!put(zeros, tar_padding(records.size()))) return false;
    }
    // The pax records went through put() directly and are not counted, so end_data() pads for the
    // member's own data alone.
    data_written_ = 0;
    return write_header(entry, name, prefix, flag_of(entry.type));
}

bool TarWriter::add_data(const void* data, std::size_t length) {
    data_written_ += length;
    return put(data, length);
}

bool TarWriter::end_data() {
    static const char zeros[kTarBlock] = {};
    // After 700 bytes this adds 324 zeros to fill the second block; after a multiple of 512 it
    // adds none.
    return put(zeros, tar_padding(data_written_));
}

bool TarWriter::add_file(TarEntry const& entry, std::string_view bytes) {
    // Only type and size are replaced, so the caller need not set them; the other fields go out as
    // given.
    TarEntry with_size = entry;
    with_size.type = TarType::regular;
    with_size.size = bytes.size();
    return add_header(with_size) && add_data(bytes.data(), bytes.size()) && end_data();
}

bool TarWriter::finish() {
    // Two zero blocks, which is what TarReader::next() asks for before it returns 0.
    static const char zeros[2 * kTarBlock] = {};
    return put(zeros, sizeof zeros) && flush();
}

}  // namespace libinstall
