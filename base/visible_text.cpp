#include "base/visible_text.h"

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

// Length of the valid UTF-8 sequence at the start of text (2 to 4 bytes)
// and its code point, or 0 when the bytes there are not one: a stray or
// missing continuation byte, an overlong form, a surrogate, above U+10FFFF.
std::size_t utf8_sequence(std::string_view text, std::uint32_t* code) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead < 0xe0 ? 2 : 0;
    if (length == 0 || text.size() < length) return 0;
    std::uint32_t value = lead & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        value = value << 6 | (byte(i) & 0x3f);
    }
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
    *code = value;
    return length;
}

}  // namespace

std::string visible_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++i;
        } else if (std::uint32_t code = 0; c >= 0x80 && utf8_sequence(text.substr(i), &code) > 0) {
            std::size_t length = utf8_sequence(text.substr(i), &code);
            if (code < 0xa0) {
                std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(code));
                out += escape;
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
        } else {
            std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(c));
            out += escape;
            ++i;
        }
    }
    return out;
}

}  // namespace base
