/*
 * Parses a tar archive in a single forward pass, giving out one member at a time and then its data
 * in pieces. next() first consumes what the last member left, marks the place, then loops over
 * header blocks, gathering extension records until it meets a member or the zero blocks of the
 * end. It leaves the member's length in data_left_ and padding_left_; data_piece() draws down the
 * first and the following next() skips the rest. Helpers report trouble through fail(), which
 * keeps the text for error(). only_zeros_follow() belongs after next() has returned 0 and reads on
 * to the end of the input.
 */
#include "libinstall/tar_reader.h"

#include <algorithm>
#include <cstring>

namespace libinstall {
namespace {

// Extended headers hold names and numbers; anything larger is not one of ours.
constexpr std::uint64_t kMaxExtension = 1 << 20;
// The largest member data taken (1 TiB): far beyond any package, and far
// enough below 2^64 that a size and its padding never wrap round.
constexpr std::uint64_t kMaxMemberSize = std::uint64_t(1) << 40;

// One bit for each pax key that was seen, so that a value of zero or an empty path still replaces
// the header's field. A nonzero set also tells next() that records are waiting for a member.
enum PaxSet : unsigned { kPath = 1, kLink = 2, kSize = 4, kMtime = 8, kUid = 16, kGid = 32 };

bool all_zero(const char* block) {
    for (std::size_t i = 0; i < kTarBlock; ++i) {
        if (block[i] != 0) return false;
    }
    return true;
}

// Takes digits only, without sign or blank. The limit of 19 digits keeps the product from
// wrapping, as 9999999999999999999 is still below 2^64. value may have changed even when the
// result is false.
bool parse_decimal(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// A pax time: decimal seconds, optionally negative, optionally with a
// fraction of which nanoseconds are kept.
bool parse_pax_time(std::string_view text, std::int64_t& seconds, std::uint32_t& nsec) {
    // The sign is kept apart from the number: in "-0.5" the whole part is 0, which cannot carry a
    // minus.
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    // Without a point find() gives npos and whole is the entire text, so equal sizes below mean
    // that there is no fraction.
    std::string_view whole = text.substr(0, text.find('.'));
    std::uint64_t value;
    // The bound leaves room in a signed 64-bit value for the negation and for the further second
    // taken off below.
    if (!parse_decimal(whole, value) || value > (std::uint64_t(1) << 62)) return false;
    nsec = 0;
    if (whole.size() < text.size()) {
        std::string_view fraction = text.substr(whole.size() + 1);
        // The first digit is worth 100000000 ns, so "25" gives 200000000 + 50000000. After nine
        // digits scale is 0: further digits are still checked but add nothing.
        std::uint32_t scale = 100000000;
        for (char c : fraction) {
            if (c < '0' || c > '9') return false;
            nsec += static_cast<std::uint32_t>(c - '0') * scale;
            scale /= 10;
        }
    }
    seconds = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    // nsec always counts forward from seconds, so a negative time with a fraction goes down to the
    // second before: -1.25 becomes -2 and 750000000.
    if (negative && nsec > 0) {
        seconds -= 1;
        nsec = 1000000000 - nsec;
    }
    return true;
}

// Old archives mark a regular file with a NUL, and '7' (a contiguous file) is read as a regular
// one too. The extension flags x, L, K and g never get here, since next() handles them first.
bool type_of(char flag, TarType& type) {
    switch (flag) {
    case '0': case '\0': case '7': type = TarType::regular; return true;
    case '1': type = TarType::hardlink; return true;
    case '2': type = TarType::symlink; return true;
    case '3': type = TarType::chardev; return true;
    case '4': type = TarType::blockdev; return true;
    case '5': type = TarType::directory; return true;
    case '6': type = TarType::fifo; return true;
    default: return false;
    }
}

}  // namespace

TarReader::TarReader(std::istream& in, bool threaded) : input_(in, threaded) {}

// Returns false so that a bool helper can end with "return fail(...)"; functions with an int
// result call it and return -1 themselves.
bool TarReader::fail(std::string why) {
    error_ = std::move(why);
    return false;
}

// Reads through the bytes instead of seeking, so that they enter the digest like all others. n may
// be far larger than the buffer, as each round takes only what is there.
bool TarReader::skip(std::uint64_t n) {
    while (n > 0) {
        std::size_t got = input_.fill(1);
        if (got == 0) return fail("truncated archive");
        // The minimum is taken in 64 bits and is at most got, so the cast loses nothing even where
        // size_t is narrower.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, got));
        input_.advance(take);
        n -= take;
    }
    return true;
}

bool TarReader::read_block(const char** block) {
    // Every header starts at a multiple of the block size.
    if (input_.fill(kTarBlock) < kTarBlock) return fail("truncated archive");
    *block = input_.data();
    // The header is used in place, not copied, so next() takes what it needs from the block before
    // it reads on.
    input_.advance(kTarBlock);
    return true;
}

bool TarReader::read_extension(std::uint64_t size, std::string& text) {
    // Tested before anything is read, as text grows with the size that the archive itself states.
    if (size > kMaxExtension) return fail("oversized extended header");
    text.clear();
    std::uint64_t left = size;
    while (left > 0) {
        std::size_t got = input_.fill(1);
        if (got == 0) return fail("truncated archive");
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, got));
        text.append(input_.data(), take);
        input_.advance(take);
        left -= take;
    }
    return skip(tar_padding(size));
}

// Each record is "length key=value" and a newline, where length counts the whole record with its
// own digits. Values go into overrides and their bits into set, to be applied once the member's
// own header is read.
bool TarReader::apply_pax(std::string const& records, TarEntry& overrides, unsigned& set) {
    std::string_view rest = records;
    while (!rest.empty()) {
        std::size_t blank = rest.find(' ');
        std::uint64_t length;
        // The order of these tests matters: length is known to lie within rest before rest[length
        // - 1] is read, and to exceed blank + 1 before the subtraction below, which would
        // otherwise wrap.
        if (blank == std::string_view::npos || !parse_decimal(rest.substr(0, blank), length) ||
            length > rest.size() || length <= blank + 1 || rest[length - 1] != '\n') {
            return fail("malformed pax header");
        }
        // For "12 path=abc" and its newline blank is 2 and length 12, so the record is the 8 bytes
        // from offset 3, "path=abc".
        std::string_view record = rest.substr(blank + 1, length - blank - 2);
        rest.remove_prefix(length);
        // Only the first '=' separates, so a value may hold more of them.
        std::size_t equals = record.find('=');
        if (equals == std::string_view::npos) return fail("malformed pax header");
        std::string_view key = record.substr(0, equals);
        std::string_view value = record.substr(equals + 1);
        std::uint64_t number;
        // A sparse member's data is a map followed by pieces, not its contents.
        if (key.substr(0, 11) == "GNU.sparse.") return fail("sparse members are not supported");
        // A key given twice keeps its last value, and keys not named here are passed over.
        if (key == "path") {
            overrides.path = value;
            set |= kPath;
        } else if (key == "linkpath") {
            overrides.link = value;
            set |= kLink;
        } else if (key == "size") {
            if (!parse_decimal(value, number)) return fail("malformed pax size");
            overrides.size = number;
            set |= kSize;
        } else if (key == "mtime") {
            if (!parse_pax_time(value, overrides.mtime, overrides.mtime_nsec)) {
                return fail("malformed pax mtime");
            }
            set |= kMtime;
        } else if (key == "uid" || key == "gid") {
            // Without the range test the cast would turn an owner of 4294967296 into 0, which is
            // root.
            if (!parse_decimal(value, number) || number > 0xffffffffu) {
                return fail("malformed pax owner");
            }
            (key == "uid" ? overrides.uid : overrides.gid) = static_cast<std::uint32_t>(number);
            set |= key == "uid" ? kUid : kGid;
        }
    }
    return true;
}

int TarReader::next(TarEntry& entry) {
    if (!skip(data_left_ + padding_left_)) return -1;
    data_left_ = 0;
    padding_left_ = 0;
    // Set before any extension block is read, so that the digest and offset stop short of the
    // member's records as well. When the end marker follows, they stand for the place where it
    // begins.
    input_.mark();
    offset_before_member_ = input_.offset();

    // Fresh in every call, so nothing from one member's records reaches the next.
    TarEntry overrides;
    unsigned set = 0;
    std::string long_name, long_link;
    bool have_long_name = false, have_long_link = false;
    for (;;) {
        const char* block;
        if (!read_block(&block)) return -1;
        if (all_zero(block)) {
            if (set != 0 || have_long_name || have_long_link) {
                fail("extended header without a member");
                return -1;
            }
            // A single zero block does not end the archive; a second must follow directly.
            if (!read_block(&block)) return -1;
            if (!all_zero(block)) {
                fail("malformed end of archive");
                return -1;
            }
            return 0;
        }
        std::uint64_t stored_sum;
        // Checked ahead of the other fields, so that a block which is no header is refused before
        // its size is acted on.
        if (!parse_tar_number(block, tar_field::checksum, stored_sum) ||
            stored_sum != tar_checksum(block)) {
            fail("bad header checksum");
            return -1;
        }
        std::uint64_t size, mode, uid, gid, mtime, devmajor = 0, devminor = 0;
        if (!parse_tar_number(block, tar_field::size, size) ||
            !parse_tar_number(block, tar_field::mode, mode) ||
            !parse_tar_number(block, tar_field::uid, uid) ||
            !parse_tar_number(block, tar_field::gid, gid) ||
            !parse_tar_number(block, tar_field::mtime, mtime) || uid > 0xffffffffu ||
            gid > 0xffffffffu) {
            fail("malformed header");
            return -1;
        }
        char flag = block[tar_field::typeflag.offset];
        // These blocks describe the member that follows. The loop then goes on to the next header,
        // so several may come in a row, in any order.
        if (flag == 'x' || flag == 'L' || flag == 'K') {
            std::string text;
            if (!read_extension(size, text)) return -1;
            if (flag == 'x') {
                if (!apply_pax(text, overrides, set)) return -1;
            } else {
                // GNU long names usually end in a NUL that the size counts. strnlen() cuts there
                // and stays within the text when there is none.
                text.resize(strnlen(text.data(), text.size()));
                (flag == 'L' ? long_name : long_link) = text;
                (flag == 'L' ? have_long_name : have_long_link) = true;
            }
            continue;
        }
        if (flag == 'g') {
            // Global records are skipped piece by piece and never held in memory, so the smaller
            // extension limit is not needed; the sum with the padding just must not wrap.
            if (size > kMaxMemberSize) {
                fail("member size out of range");
                return -1;
            }
            if (!skip(size + tar_padding(size))) return -1;
            continue;
        }
        if (!type_of(flag, entry.type)) {
            fail(std::string("unsupported member type '") + flag + "'");
            return -1;
        }
        // Other types keep 0 for both numbers and are not refused for what these fields hold.
        if (entry.type == TarType::chardev || entry.type == TarType::blockdev) {
            if (!parse_tar_number(block, tar_field::devmajor, devmajor) ||
                !parse_tar_number(block, tar_field::devminor, devminor) ||
                devmajor > 0xffffffffu || devminor > 0xffffffffu) {
                fail("malformed device numbers");
                return -1;
            }
        }
        entry.path = tar_text(block, tar_field::name);
        // The prefix field exists only with the POSIX magic. GNU's older magic has a blank in
        // place of the NUL and uses those bytes for other things.
        bool posix = std::memcmp(block + tar_field::magic.offset, "ustar\0", 6) == 0;
        std::string prefix = posix ? tar_text(block, tar_field::prefix) : std::string();
        if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
        entry.link = tar_text(block, tar_field::linkname);
        entry.size = size;
        // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644
        // becomes 0644.
        entry.mode = static_cast<std::uint32_t>(mode & 07777);
        entry.uid = static_cast<std::uint32_t>(uid);
        entry.gid = static_cast<std::uint32_t>(gid);
        entry.mtime = static_cast<std::int64_t>(mtime);
        entry.mtime_nsec = 0;
        entry.devmajor = static_cast<std::uint32_t>(devmajor);
        entry.devminor = static_cast<std::uint32_t>(devminor);
        // From here later assignments win: a GNU long name replaces the header's field, and a pax
        // record replaces both.
        if (have_long_name) entry.path = long_name;
        if (have_long_link) entry.link = long_link;
        if (set & kPath) entry.path = overrides.path;
        if (set & kLink) entry.link = overrides.link;
        if (set & kSize) entry.size = overrides.size;
        if (set & kMtime) {
            entry.mtime = overrides.mtime;
            entry.mtime_nsec = overrides.mtime_nsec;
        }
        if (set & kUid) entry.uid = overrides.uid;
        if (set & kGid) entry.gid = overrides.gid;
        // Links, devices, FIFOs and directories carry no data, whatever
        // their size field says.
        bool has_data = entry.type == TarType::regular;
        if (!has_data) entry.size = 0;
        // Tested only now because a pax size may have replaced the one in the header.
        if (entry.size > kMaxMemberSize) {
            fail("member size out of range");
            return -1;
        }
        data_left_ = entry.size;
        padding_left_ = tar_padding(entry.size);
        return 1;
    }
}

// A piece is whatever the buffer holds, cut at the end of the member's data. The padding is left
// for next() to skip.
ssize_t TarReader::data_piece(const char** data) {
    if (data_left_ == 0) return 0;
    std::size_t got = input_.fill(1);
    if (got == 0) {
        fail("truncated archive");
        return -1;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, got));
    *data = input_.data();
    input_.advance(take);
    data_left_ -= take;
    return static_cast<ssize_t>(take);
}

bool TarReader::only_zeros_follow() {
    // got is released only after its bytes were looked at; an input that ends at once also gives
    // true.
    for (std::size_t got; (got = input_.fill(1)) != 0; input_.advance(got)) {
        const char* data = input_.data();
        for (std::size_t i = 0; i < got; ++i) {
            if (data[i] != 0) return fail("data after the end of the archive");
        }
    }
    return true;
}

}  // namespace libinstall
