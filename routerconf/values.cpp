/*
 * Turns configuration text into numbers or a yes/no verdict, with the broken rule in words for the
 * user. check_value is the entry for a key: it finds the key's spec, applies the rules common to
 * the spec's form, then calls the spec's own check on the whole value or on each line of a list.
 * Those checks split text with words_of and lean on the same few parsers for numbers, addresses
 * and ports. The parsers that fill a Subnet, a Forward or an address build a local result first,
 * so a refused text leaves the caller's variable as it was.
 */
#include "routerconf/values.h"

#include <sodium.h>

#include <charconv>

#include "routerconf/key_table.h"

namespace routerconf {

namespace {

// Returns false so that a check can set its message and refuse in one return statement.
bool fail(std::string& rule, std::string text) {
    rule = std::move(text);
    return false;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A decimal number without sign or leading zero, up to limit.
bool parse_number(std::string_view text, long limit, long& value) {
    // "0" passes but "08" does not, so no text can be taken for octal. all_digits also keeps out
    // the minus sign that from_chars would accept.
    if (!all_digits(text) || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // value may already hold a number above limit when this returns false, so callers use it only
    // after true.
    return error == std::errc() && end == text.data() + text.size() && value <= limit;
}

bool check_port(std::string_view text, int& port, std::string& rule) {
    long value = 0;
    // parse_number has an upper limit only, so port 0 has to be refused here.
    if (!parse_number(text, 65535, value) || value < 1) {
        return fail(rule, "port '" + std::string(text) + "' is not 1-65535");
    }
    port = static_cast<int>(value);
    return true;
}

bool address_word(std::string_view word, std::uint32_t& address, std::string& rule) {
    if (!parse_ipv4(word, address)) return fail(rule, "'" + std::string(word) + "' is not an IPv4 address");
    return true;
}

}  // namespace

bool parse_ipv4(std::string_view text, std::uint32_t& address) {
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t dot = text.find('.');
        // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails
        // at its third part, "1.2.3.4.5" at its fourth.
        if ((part < 3) != (dot != std::string_view::npos)) return false;
        std::string_view piece = text.substr(0, dot);
        long value = 0;
        if (piece.size() > 3 || !parse_number(piece, 255, value)) return false;
        result = result << 8 | static_cast<std::uint32_t>(value);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    address = result;
    return true;
}

std::string ipv4_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
           "." + std::to_string(a & 255);
}

bool Subnet::holds_host(std::uint32_t a) const {
    if ((a & mask()) != (address & mask())) return false;
    // A /31 has just two addresses, both usable, and a /32 has one. The test below would refuse
    // all of them, since each is the lowest or highest of its subnet.
    if (prefix >= 31) return true;
    return a != (address & mask()) && a != (address | ~mask());
}

bool parse_subnet(std::string_view text, Subnet& subnet, std::string& rule) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return fail(rule, "'" + std::string(text) + "' is not ADDRESS/PREFIX");
    std::uint32_t address = 0;
    if (!address_word(text.substr(0, slash), address, rule)) return false;
    long prefix = 0;
    if (!parse_number(text.substr(slash + 1), 32, prefix) || prefix < 1) {
        return fail(rule, "prefix '" + std::string(text.substr(slash + 1)) + "' is not 1-32");
    }
    Subnet result{address, static_cast<int>(prefix)};
    if (!result.holds_host(address)) {
        return fail(rule, ipv4_text(address) + " is the network or broadcast address of /" + std::to_string(prefix));
    }
    subnet = result;
    return true;
}

// The words are views into value, so the text behind it must outlive them. Only the space
// separates words; a tab stays part of its word. An empty or all-blank value gives no words.
std::vector<std::string_view> words_of(std::string_view value) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < value.size()) {
        if (value[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = value.find(' ', at);
        if (end == std::string_view::npos) end = value.size();
        words.push_back(value.substr(at, end - at));
        at = end;
    }
    return words;
}

bool plain_text(std::string_view text, std::string& rule) {
    // A script's line loses its blanks at either end: so would the value.
    if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return fail(rule, "begins or ends with a blank");
    for (unsigned char c : text) {
        if (c == '\n') return fail(rule, "holds a line end");
        if (c < 0x20 || c == 0x7f) return fail(rule, "holds a control character");
    }
    // libsodium has no UTF-8 check: a small decoder that refuses overlong
    // forms, surrogates and code points beyond U+10FFFF.
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes follow. A stray continuation byte (0x80-0xbf) or a
        // byte from 0xf8 up gives -1.
        int extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
        // A sequence cut off by the end of the text stops here, which keeps text[i + k] below
        // within bounds. The test for a negative extra must come first, as the sum would otherwise
        // be wrong.
        if (extra < 0 || i + extra >= text.size()) return fail(rule, "is not valid UTF-8");
        // The mask keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 following bytes.
        // For e2 82 ac that is 2, then 0x82, then 0x20ac, the euro sign.
        std::uint32_t point = extra == 0 ? c : c & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return fail(rule, "is not valid UTF-8");
            point = point << 6 | (next & 0x3f);
        }
        // Smallest code point that needs each length. The bytes c0 af decode to 0x2f, below 0x80,
        // so they are refused as an overlong '/'.
        static const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (point < least[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return fail(rule, "is not valid UTF-8");
        }
        i += extra + 1;
    }
    return true;
}

bool check_host_name(std::string_view value, std::string& rule) {
    if (value.empty()) return fail(rule, "a host name cannot be empty");
    if (value.size() > 253) return fail(rule, "a host name has at most 253 characters");
    std::string_view last;
    std::size_t at = 0;
    while (true) {
        std::size_t dot = value.find('.', at);
        std::string_view label = value.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        // Empty labels also catch a leading dot, a doubled dot and a trailing one: "example.com."
        // ends in an empty label and is refused.
        if (label.empty() || label.size() > 63) return fail(rule, "each label of a host name has 1 to 63 characters");
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return fail(rule, "a host name holds only letters, digits, '-' and '.' between labels");
        }
        if (label.front() == '-' || label.back() == '-') return fail(rule, "a label of a host name cannot begin or end with '-'");
        last = label;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (all_digits(last)) return fail(rule, "the last label of a host name cannot be all digits");
    return true;
}

bool check_interface(std::string_view value, std::string& rule) {
    if (value == "dhcp" || value == "off") return true;
    Subnet subnet;
    if (!parse_subnet(value, subnet, rule)) {
        // The accepted forms go in front of parse_subnet's detail, so the message shows both what
        // is allowed and what was wrong.
        rule = "takes ADDRESS/PREFIX, 'dhcp' or 'off': " + rule;
        return false;
    }
    return true;
}

bool check_zone(std::string_view value, std::string& rule) {
    if (value == "lan" || value == "wan") return true;
    return fail(rule, "takes 'lan' or 'wan'");
}

bool check_address(std::string_view value, std::string& rule) {
    std::uint32_t address = 0;
    return address_word(value, address, rule);
}

bool check_address_list(std::string_view value, std::string& rule) {
    std::vector<std::string_view> words = words_of(value);
    if (words.empty()) return fail(rule, "takes one or more IPv4 addresses");
    for (std::string_view word : words) {
        std::uint32_t address = 0;
        if (!address_word(word, address, rule)) return false;
    }
    return true;
}

bool check_dhcp_range(std::string_view value, std::string& rule) {
    if (value == "off") return true;
    std::vector<std::string_view> words = words_of(value);
    if (words.size() != 2) return fail(rule, "takes 'FIRST LAST' (two IPv4 addresses) or 'off'");
    std::uint32_t first = 0, last = 0;
    if (!address_word(words[0], first, rule) || !address_word(words[1], last, rule)) return false;
    // Equal addresses pass and make a range of one. The range is not compared with any interface's
    // subnet here.
    if (first > last) return fail(rule, "the first address is above the last");
    return true;
}

// Repeats the tests of check_forward without reporting a reason; rule only receives check_port's
// text and is dropped. A change to the accepted form has to be made in both functions.
bool parse_forward(std::string_view value, Forward& forward) {
    std::string rule;
    std::vector<std::string_view> words = words_of(value);
    if (words.size() < 3 || words.size() > 4) return false;
    if (words[0] != "tcp" && words[0] != "udp") return false;
    Forward result;
    result.proto = std::string(words[0]);
    if (!check_port(words[1], result.wan_port, rule) || !parse_ipv4(words[2], result.host)) return false;
    result.port = result.wan_port;
    if (words.size() == 4 && !check_port(words[3], result.port, rule)) return false;
    forward = result;
    return true;
}

bool check_forward(std::string_view value, std::string& rule) {
    std::vector<std::string_view> words = words_of(value);
    if (words.size() < 3 || words.size() > 4) return fail(rule, "takes 'PROTO WANPORT HOST [PORT]'");
    if (words[0] != "tcp" && words[0] != "udp") return fail(rule, "the protocol is 'tcp' or 'udp'");
    int port = 0;
    std::uint32_t host = 0;
    if (!check_port(words[1], port, rule) || !address_word(words[2], host, rule)) return false;
    if (words.size() == 4 && !check_port(words[3], port, rule)) return false;
    return true;
}

bool check_yes_no(std::string_view value, std::string& rule) {
    if (value == "yes" || value == "no") return true;
    return fail(rule, "takes 'yes' or 'no'");
}

bool check_server_list(std::string_view value, std::string& rule) {
    std::vector<std::string_view> words = words_of(value);
    if (words.empty()) return fail(rule, "takes one or more host names or IPv4 addresses");
    for (std::string_view word : words) {
        std::uint32_t address = 0;
        // Addresses are tried first because check_host_name refuses them for their all-digit last
        // label.
        if (parse_ipv4(word, address)) continue;
        if (!check_host_name(word, rule)) {
            rule = "'" + std::string(word) + "' is neither an IPv4 address nor a host name: " + rule;
            return false;
        }
    }
    return true;
}

bool check_firewall_rule(std::string_view value, std::string& rule) {
    if (words_of(value).empty()) return fail(rule, "a rule cannot be empty");
    return true;
}

// Checks that the type word, the base64 and the type named inside the decoded data agree. Words
// after the second are the comment and are not looked at.
bool check_ssh_public_key(std::string_view value, std::string& rule) {
    std::vector<std::string_view> words = words_of(value);
    if (words.size() < 2) return fail(rule, "a key is 'TYPE BASE64 [COMMENT]'");
    std::string_view type = words[0];
    for (char c : type) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '@' || c == '.';
        if (!ok) return fail(rule, "'" + std::string(type) + "' is not a key type");
    }
    std::string_view text = words[1];
    // Base64 decodes to fewer bytes than its text has, so a buffer of the text's size is large
    // enough.
    std::string blob(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(blob.data()), blob.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return fail(rule, "the key is not base64");
    }
    // The key's own encoding starts with its type, as a length and the name.
    blob.resize(length);
    // The length is four bytes, highest first: 00 00 00 0b announces the 11 characters of
    // "ssh-ed25519". The casts to uint8_t stop a char of 0x80 or more from being sign-extended
    // into the other bytes.
    std::size_t name = blob.size() >= 4 ? (std::size_t(std::uint8_t(blob[0])) << 24 | std::uint8_t(blob[1]) << 16 |
                                           std::uint8_t(blob[2]) << 8 | std::uint8_t(blob[3]))
                                        : 0;
    // The size test comes first because compare throws when its start lies beyond the blob. A blob
    // too short for the name just compares unequal.
    if (blob.size() < 4 || name != type.size() || blob.compare(4, name, type) != 0) {
        return fail(rule, "the key's data is not a " + std::string(type) + " key");
    }
    return true;
}

bool check_host_key(std::string_view value, std::string& rule) {
    if (value.empty() || value.size() > 4096) return fail(rule, "a host key has 1 to 4096 bytes");
    return true;
}

bool check_value(std::string_view key, std::string_view value, std::string& rule) {
    KeySpec const* spec = find_key(key);
    if (!spec) return fail(rule, "unknown key");
    // Binary values skip plain_text, which would refuse their line ends and control bytes. They
    // also skip the empty test, so the spec's check has to deal with an empty value, as
    // check_host_key does.
    if (spec->form == Form::binary) return spec->check(value, rule);
    if (spec->form == Form::single) {
        if (value.empty()) return fail(rule, "the value cannot be empty (unset the key instead)");
        return plain_text(value, rule) && spec->check(value, rule);
    }
    if (value.empty()) return fail(rule, "the list cannot be empty (unset the key instead)");
    std::size_t at = 0, item = 1;
    // "<=" lets a value ending in a line end yield one more, empty item, which is checked like the
    // others. Without that line end, at becomes size + 1 after the last item and the loop ends.
    while (at <= value.size()) {
        std::size_t end = value.find('\n', at);
        if (end == std::string_view::npos) end = value.size();
        std::string_view line = value.substr(at, end - at);
        if (!plain_text(line, rule) || !spec->check(line, rule)) {
            rule = "item " + std::to_string(item) + ": " + rule;
            return false;
        }
        at = end + 1;
        ++item;
    }
    return true;
}

}  // namespace routerconf
