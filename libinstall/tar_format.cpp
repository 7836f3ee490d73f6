/*
 * Converts single header fields and pax records between tar's byte layout and C++ values. The
 * functions keep no state and work on a caller's 512-byte block; a writer must fill the other
 * fields before computing the checksum, which sums them.
 */
#include "libinstall/tar_format.h"

#include <cstring>

namespace libinstall {

bool parse_tar_number(const char* block, TarField field, std::uint64_t& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(block + field.offset);
    const auto* end = p + field.length;
    value = 0;
    if (*p & 0x80) {
        // The first byte serves only as the marker; the value is big-endian in the rest, so final
        // bytes 01 00 give 256.
        if (*p != 0x80) return false;  // negative or too large for 64 bits
        for (++p; p < end; ++p) {
            if (value >> 56) return false;
            value = value << 8 | *p;
        }
        return true;
    }
    while (p < end && *p == ' ') ++p;
    for (; p < end && *p >= '0' && *p <= '7'; ++p) {
        // Three more bits would push the top ones out of 64. For example, "0000644" gives 420.
        if (value >> 61) return false;
        value = value << 3 | (*p - '0');
    }
    // An empty field counts as zero, as writers leave unused ones blank.
    for (; p < end; ++p) {
        if (*p != ' ' && *p != '\0') return false;
    }
    return true;
}

bool put_tar_number(char* block, TarField field, std::uint64_t value) {
    std::size_t digits = field.length - 1;
    // An 8-byte field has 7 digits, so 2097151 fits and 2097152 does not. From 22 digits any value
    // fits, and the shift would be undefined.
    if (digits < 22 && value >> (3 * digits)) return false;
    char* p = block + field.offset;
    for (std::size_t i = digits; i > 0; --i) {
        p[i - 1] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    p[digits] = '\0';
    return true;
}

bool put_tar_text(char* block, TarField field, std::string_view text) {
    if (text.size() > field.length) return false;
    std::memcpy(block + field.offset, text.data(), text.size());
    std::memset(block + field.offset + text.size(), 0, field.length - text.size());
    return true;
}

std::string tar_text(const char* block, TarField field) {
    const char* p = block + field.offset;
    return std::string(p, strnlen(p, field.length));
}

std::uint32_t tar_checksum(const char* block) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kTarBlock; ++i) {
        bool in_field = i >= tar_field::checksum.offset &&
                        i < tar_field::checksum.offset + tar_field::checksum.length;
        sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    }
    return sum;
}

std::string pax_record(std::string_view key, std::string_view value) {
    std::size_t body = key.size() + value.size() + 3;  // blank, '=', line end
    // LEN counts its own digits. For path=a, body is 8 and 9 fits at once; for path=ab, body is 9,
    // 10 fails and 11 fits.
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    std::string record = std::to_string(length);
    record += ' ';
    record += key;
    record += '=';
    record += value;
    record += '\n';
    return record;
}

}  // namespace libinstall
