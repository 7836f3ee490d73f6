/*
 * Separates a script from its trailing signature lines, adds such lines and checks them. Signing
 * and checking both take the signed bytes from split_signatures, so they agree on where the body
 * ends. In a script a signature line has "# " in front, which the library's form lacks: splitting
 * cuts it off and signing puts it back.
 */
#include "routerconf/script_signature.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/sys.h"
#include "libinstall/file_replace.h"
#include "routerconf/files.h"
#include "routerconf/script.h"

namespace routerconf {

namespace {

constexpr std::string_view kMark = "# ed25519 ";

}  // namespace

SignedText split_signatures(std::string_view text) {
    // Walk back over the trailing lines that begin with the mark; each
    // line is text[start, end).
    std::size_t cut = text.size();
    std::vector<std::string_view> lines;
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    for (;;) {
        // For "set a 1\n# ed25519 K S\n" (22 bytes) end starts at 21, the newline is found at 7
        // and the line starts at 8, so cut becomes 8 and end 7. The next line, "set a 1", lacks
        // the mark and ends the walk. With end at 0 the search is skipped, as end - 1 would wrap
        // round and search the whole text.
        std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = text.substr(start, end - start);
        if (line.substr(0, kMark.size()) != kMark) break;
        lines.insert(lines.begin(), line.substr(2));
        cut = start;
        if (start == 0) break;
        end = start - 1;
    }
    SignedText result{text.substr(0, cut), {}};
    for (std::string_view line : lines) result.signatures += std::string(line) + "\n";
    return result;
}

std::string sign_script_text(std::string_view text, libinstall::SecretKey const& key) {
    SignedText split = split_signatures(text);
    std::string body(split.body);
    // Without this line end the first signature line would run on from the script's last line.
    // Adding it cannot spoil an earlier signature: a body followed by signature lines is empty or
    // already ends in '\n'.
    if (!body.empty() && body.back() != '\n') body += '\n';
    std::vector<libinstall::SignatureLine> lines, kept;
    std::string why;
    // Trailing lines that do not parse are dropped, leaving the new signature alone.
    if (libinstall::parse_signatures(split.signatures, lines, why)) {
        for (auto const& line : lines) {
            if (line.key_id != key.public_key.id) kept.push_back(line);
        }
    }
    kept.push_back(libinstall::sign_seal(body, key));
    std::string signatures = libinstall::signatures_text(kept), out = body;
    std::size_t at = 0;
    while (at < signatures.size()) {
        // Relies on the '\n' that closes each signature line, the last one too.
        std::size_t end = signatures.find('\n', at);
        out += "# " + signatures.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

bool sign_script_file(std::string const& path, libinstall::SecretKey const& key, std::string& why) {
    std::string text;
    if (!read_file(path, kScriptLimit, text, why)) return false;
    std::string signed_text = sign_script_text(text, key);
    // As a package is signed: owner, mode and a link kept, the new text on
    // the disk before it replaces the old.
    return libinstall::replace_file(
        path,
        [&](int fd, std::string& error) {
            // errno is read straight after the failed write, before another call can change it.
            if (base::write_all(fd, signed_text.data(), signed_text.size())) return true;
            error = std::string("cannot write the signed script: ") + std::strerror(errno);
            return false;
        },
        why);
}

bool script_signed_by(std::string_view text, libinstall::TrustedKeys const& trust, std::string& why) {
    SignedText split = split_signatures(text);
    std::vector<libinstall::SignatureLine> lines;
    if (!libinstall::parse_signatures(split.signatures, lines, why)) {
        // The library speaks of packages' signature member.
        for (std::size_t at; (at = why.find("PKGSIG")) != std::string::npos;) why.replace(at, 6, "signature");
        why = "bad trailing signature lines ('# ed25519 KEYID SIGNATURE'): " + why;
        return false;
    }
    // A copy with required set, so that text without a signature is not let through because the
    // caller's trust does not demand one.
    libinstall::TrustedKeys required = trust;
    required.required = true;
    return libinstall::check_trust(split.body, split.signatures, required, why);
}

}  // namespace routerconf
