/*
 * Turns a tar stream into a checked package whose members are handed out one at a time. The caller
 * runs read_info() first, then next() until it returns 0 or -1, taking each member's bytes through
 * data_piece(). Each content path is normalized and then entered in a MemberCheck table, which
 * refuses members that clash with earlier ones. Content is handed out before the digest at the end
 * has been compared, so nothing received may count as genuine until next() returns 0. Both error
 * helpers store their text in error_, which error() shows.
 */
#include "libinstall/package_stream.h"

#include <cstring>
#include <limits>
#include <set>

namespace libinstall {
namespace {

constexpr std::string_view kSumPrefix = "sha256 ";
// What a file system takes: a name of at most 255 bytes, and a path that
// leaves room for the target root within the 4096 bytes of a system call's
// path; a symbolic link's target is such a path too.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPath = 3840;
// One less than 4096, because the system call's limit counts the terminating NUL.
constexpr std::size_t kMaxLinkTarget = 4095;
// The prefix takes 7 bytes, the SHA-256 in hex 64 and the line feed 1: 72 bytes exactly.
constexpr std::size_t kSumLength = 7 + 64 + 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns go too, so a PKGINFO with CR LF line ends parses like one with plain line
// feeds.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// As '/' is not accepted and '.' cannot come first, a valid name is always a single path component
// and never "." or "..", which matters where it names a directory.
bool valid_package_name(std::string_view name) {
    if (name.empty() || name.size() > 31) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '+' && c != '-'))) return false;
    }
    return true;
}

// Works line by line on a shrinking view. Keys it does not know are ignored, though they too may
// not repeat. On failure info keeps whatever was parsed up to the bad line, so it is meaningful
// only after true.
bool parse_package_info(std::string_view text, PackageInfo& info, std::string& why) {
    std::set<std::string, std::less<>> seen;
    bool have_name = false, have_version = false;
    info = PackageInfo();
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its line feed: find() then gives npos, substr() takes all that is
        // left, and the whole text is consumed.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // Only the first colon separates, so "description: tools: small" keeps "tools: small" as
        // its value.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            why = "PKGINFO line without a key: " + std::string(line);
            return false;
        }
        std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (!seen.insert(std::string(key)).second) {
            why = "PKGINFO repeats the key " + std::string(key);
            return false;
        }
        if (key == "name") {
            if (!valid_package_name(value)) {
                why = "invalid package name '" + std::string(value) + "'";
                return false;
            }
            info.name = value;
            have_name = true;
        } else if (key == "version") {
            // The value is already trimmed, so a blank found here lies inside it, as in "1.0
            // beta".
            for (char c : value) {
                if (is_blank(c)) {
                    why = "PKGINFO version holds a blank";
                    return false;
                }
            }
            info.version = value;
            // An empty value does not count, so "version:" alone ends in the "no version" failure
            // below.
            have_version = !value.empty();
        } else if (key == "description") {
            info.description = value;
        } else if (key == "depends") {
            // Takes one name per round: "libc  zlib" gives "libc", then trim() drops both blanks
            // and leaves "zlib" for the next round.
            while (!value.empty()) {
                std::size_t blank = 0;
                while (blank < value.size() && !is_blank(value[blank])) ++blank;
                std::string_view dep = value.substr(0, blank);
                if (!valid_package_name(dep)) {
                    why = "invalid dependency name '" + std::string(dep) + "'";
                    return false;
                }
                info.dependencies.push_back(PackageDep{std::string(dep)});
                value = trim(value.substr(blank));
            }
        }
    }
    if (!have_name) {
        why = "PKGINFO has no name";
        return false;
    }
    if (!have_version) {
        why = "PKGINFO has no version";
        return false;
    }
    return true;
}

// Rebuilds the path from its components: "./usr//bin/" becomes "usr/bin". raw must not view rel's
// own characters, since rel is cleared before raw is read.
bool normalize_member_path(std::string_view raw, std::string& rel, std::string& why) {
    rel.clear();
    if (!raw.empty() && raw.front() == '/') {
        why = "absolute member path " + std::string(raw);
        return false;
    }
    // A line end would split the path in the package's record of its files,
    // and other control characters reach consoles that list them.
    for (char c : raw) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            why = "member path with a control character";
            return false;
        }
    }
    std::string_view rest = raw;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            why = "member path with '..': " + std::string(raw);
            return false;
        }
        if (part.size() > kMaxName) {
            why = "member path with a name longer than 255 bytes";
            return false;
        }
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    // The length is measured on the result, so dropped "." and empty components do not count
    // against it.
    if (rel.size() > kMaxPath) {
        why = "member path longer than 3840 bytes";
        return false;
    }
    return true;
}

namespace {

// Whether the NUL-terminated text is rel; reads no byte past the text's NUL.
bool same_path(const char* text, std::string_view rel) {
    // A match with a non-NUL c proves that the text has not ended, so stepping on is allowed. The
    // last test refuses a longer text: "usr" does not match a stored "usr/bin".
    for (char c : rel) {
        if (c == '\0' || *text != c) return false;
        ++text;
    }
    return *text == '\0';
}

}  // namespace

// Needs a table with at least one free slot, or the probe would not end; emplace() sees to that
// and find_id() tests for an empty table. The mask works because the size starts at 64 and
// doubles, so it stays a power of two and the probe wraps from the last slot to 0.
std::size_t MemberCheck::slot_of(std::string_view rel) const {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(rel) & mask;; i = (i + 1) & mask) {
        std::uint32_t slot = slots_[i];
        if (slot == 0 || same_path(text_at(slot - 1), rel)) return i;
    }
}

void MemberCheck::grow() {
    std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    // Swapping with an empty vector gives the old memory back, which clear() would not do. No
    // information is lost, as the blocks hold all the paths.
    std::vector<std::uint32_t>().swap(slots_);
    slots_.assign(size, 0);
    std::size_t mask = size - 1;
    for (std::size_t block = 0; block < blocks_.size(); ++block) {
        // Entries lie back to back: "a/b" takes 3 bytes plus the NUL and the kind, so the next
        // starts 5 further on. used_ ends the walk before the unwritten rest of a block.
        for (std::size_t at = 0; at < used_[block];) {
            Id id = static_cast<Id>(block * kBlock + at);
            std::string_view rel = path(id);
            std::size_t i = std::hash<std::string_view>{}(rel) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = id + 1;
            at += rel.size() + 2;
        }
    }
}

bool MemberCheck::find_id(std::string_view rel, Id& id) const {
    if (slots_.empty()) return false;
    std::uint32_t slot = slots_[slot_of(rel)];
    if (slot == 0) return false;
    id = slot - 1;
    return true;
}

MemberCheck::Kind const* MemberCheck::find(std::string_view rel) const {
    Id id;
    if (!find_id(rel, id)) return nullptr;
    // The kind is the byte after the path's NUL. Blocks stay in place when the table grows, so the
    // pointer remains valid.
    return reinterpret_cast<Kind const*>(text_at(id) + rel.size() + 1);
}

std::string_view MemberCheck::path(Id id) const { return std::string_view(text_at(id)); }

MemberCheck::Kind MemberCheck::kind(Id id) const {
    const char* text = text_at(id);
    return static_cast<Kind>(text[std::strlen(text) + 1]);
}

bool MemberCheck::emplace(std::string_view rel, Kind kind, bool& fresh, Id& id) {
    // At most three quarters of the slots in use keeps the probes short.
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    // The slot is looked up after any growth, because growing moves every entry to a new index.
    // With 64 slots, the 49th path makes the table double.
    std::size_t i = slot_of(rel);
    fresh = slots_[i] == 0;
    if (!fresh) {
        id = slots_[i] - 1;
        return true;
    }
    std::size_t need = rel.size() + 2;
    if (need > kBlock) return false;
    // An entry that does not fit starts a new block and leaves the tail unused: with 65530 bytes
    // taken, a 10-byte path needs 12 and moves on.
    if (blocks_.empty() || used_.back() + need > kBlock) {
        // Every id + 1 fits in a slot.
        if (blocks_.size() + 1 > std::numeric_limits<std::uint32_t>::max() / kBlock) return false;
        // Not cleared: only the pages written become resident.
        blocks_.push_back(std::unique_ptr<char[]>(new char[kBlock]));
        used_.push_back(0);
    }
    id = static_cast<Id>((blocks_.size() - 1) * kBlock + used_.back());
    char* text = text_at(id);
    std::memcpy(text, rel.data(), rel.size());
    text[rel.size()] = '\0';
    text[rel.size() + 1] = static_cast<char>(kind);
    used_.back() += static_cast<std::uint32_t>(need);
    slots_[i] = id + 1;
    ++count_;
    return true;
}

// Parents are entered first: "a/b/c" makes "a" and "a/b" implied directories unless they are
// already known. A failed add can leave those parents in the table, so the check should not be
// used further after false.
bool MemberCheck::add(std::string const& rel, TarType type, std::string const& link_rel,
                      std::string& why) {
    // The table ends each path with a NUL.
    if (rel.find('\0') != std::string::npos || link_rel.find('\0') != std::string::npos) {
        why = "member path with a NUL";
        return false;
    }
    if (rel.size() + 2 > kBlock) {
        why = "member path too long";
        return false;
    }
    bool fresh;
    Id id;
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
        std::string_view parent(rel.data(), slash);
        if (!emplace(parent, Kind::implied_directory, fresh, id)) {
            why = "too many members";
            return false;
        }
        // For a known path emplace() leaves the stored kind alone, so this reads what the parent
        // was declared as, not the implied_directory passed in.
        Kind kind = *kind_at(id, parent.size());
        if (kind == Kind::symlink) {
            why = rel + " would be written through the symbolic link " + std::string(parent);
            return false;
        }
        if (kind == Kind::other) {
            why = rel + " lies below " + std::string(parent) + ", which is not a directory";
            return false;
        }
    }
    // Looked up before rel itself is entered, so a hard link naming its own path finds nothing and
    // is refused.
    if (type == TarType::hardlink) {
        Kind const* target = find(link_rel);
        if (!target || *target == Kind::directory || *target == Kind::implied_directory) {
            why = "hard link " + rel + " to " + link_rel + ", which is no earlier file";
            return false;
        }
    }
    Kind kind = type == TarType::directory ? Kind::directory
                : type == TarType::symlink ? Kind::symlink
                                           : Kind::other;
    if (!emplace(rel, kind, fresh, id)) {
        why = "too many members";
        return false;
    }
    Kind* entry = kind_at(id, rel.size());
    // A directory may be declared again, or after a member below it implied it; the implied entry
    // then becomes a declared one. Any other repeat is refused.
    if (!fresh) {
        bool both_directories = kind == Kind::directory &&
                                (*entry == Kind::directory || *entry == Kind::implied_directory);
        if (!both_directories) {
            why = "member " + rel + " appears twice";
            return false;
        }
        *entry = kind;
    }
    last_ = id;
    return true;
}

PackageStream::PackageStream(std::istream& in) : tar_(in) {}

int PackageStream::fail(std::string why) {
    error_ = std::move(why);
    return -1;
}

bool PackageStream::stop(std::string why) {
    error_ = std::move(why);
    return false;
}

bool PackageStream::read_info() {
    int got = tar_.next(entry_);
    if (got < 0) return stop(tar_.error());
    std::string why;
    // The end of the archive is tested first, as entry_ then describes no member. Comparing the
    // normalized path lets "./PKGINFO" pass as well.
    if (got == 0 || !normalize_member_path(entry_.path, path_, why) || path_ != "PKGINFO" ||
        entry_.type != TarType::regular) {
        return stop("the first member is not PKGINFO");
    }
    // Refused by the declared size, before any data is gathered in memory.
    if (entry_.size > kMaxPackageInfo) return stop("PKGINFO is larger than 64 KiB");
    info_text_.clear();
    const char* data;
    for (ssize_t n; (n = tar_.data_piece(&data)) != 0;) {
        if (n < 0) return stop(tar_.error());
        info_text_.append(data, static_cast<std::size_t>(n));
    }
    if (!parse_package_info(info_text_, info_, why)) return stop(why);
    return true;
}

bool PackageStream::check_digest() {
    if (entry_.type != TarType::regular || entry_.size != kSumLength) {
        return stop("malformed PKGSUM");
    }
    std::string expected = to_hex(tar_.digest_before_member().digest());
    std::string text;
    const char* data;
    for (ssize_t n; (n = tar_.data_piece(&data)) != 0;) {
        if (n < 0) return stop(tar_.error());
        text.append(data, static_cast<std::size_t>(n));
    }
    if (text.compare(0, kSumPrefix.size(), kSumPrefix) != 0 || text.back() != '\n') {
        return stop("malformed PKGSUM");
    }
    if (text.compare(kSumPrefix.size(), 64, expected) != 0) {
        return stop("digest mismatch (damaged or altered package)");
    }
    seal_ = std::move(text);
    // The following header goes into a local entry, so entry_ still describes PKGSUM after
    // success; sign_package() takes the owner and time for PKGSIG from it.
    TarEntry after;
    int got = tar_.next(after);
    if (got < 0) return stop(tar_.error());
    // Must be read before the next call of tar_.next(), which would move the offset past PKGSIG.
    // sign_package() copies exactly this many bytes and writes new signatures behind them.
    seal_end_ = tar_.offset_before_member();
    if (got > 0) {
        if (!read_signatures(after)) return false;
        got = tar_.next(after);
        if (got < 0) return stop(tar_.error());
        if (got > 0) return stop("member after PKGSIG");
    }
    if (!tar_.only_zeros_follow()) return stop(tar_.error());
    std::string why;
    // Comes last, when the seal is known to match the members and any PKGSIG has been read. The
    // signatures cover the seal alone, and its digest ties them to the contents. Without a PKGSIG,
    // signatures_ is empty and the trust decides on that.
    if (trust_ && !check_trust(seal_, signatures_, *trust_, why)) return stop(why);
    return true;
}

bool PackageStream::read_signatures(TarEntry const& entry) {
    std::string rel, why;
    if (!normalize_member_path(entry.path, rel, why) || rel != "PKGSIG") return stop("member after PKGSUM");
    if (entry.type != TarType::regular || entry.size > kMaxSignatures) return stop("malformed PKGSIG");
    const char* data;
    for (ssize_t n; (n = tar_.data_piece(&data)) != 0;) {
        if (n < 0) return stop(tar_.error());
        signatures_.append(data, static_cast<std::size_t>(n));
    }
    // The parsed lines are dropped: this checks the form only, and check_trust() later gets the
    // text.
    std::vector<SignatureLine> lines;
    if (!parse_signatures(signatures_, lines, why)) return stop(why);
    return true;
}

// Success with 0 comes only through check_digest(); an archive that ends without PKGSUM is an
// error, so truncation between members is noticed.
int PackageStream::next() {
    for (;;) {
        int got = tar_.next(entry_);
        if (got < 0) return fail(tar_.error());
        if (got == 0) return fail("no PKGSUM member (truncated package)");
        std::string why;
        if (!normalize_member_path(entry_.path, path_, why)) return fail(why);
        if (path_ == "PKGSUM") return check_digest() ? 0 : -1;
        if (path_ == "PKGINFO") return fail("PKGINFO appears twice");
        if (path_.empty()) {
            // The archive's own "./": the target root is not the package's to change.
            if (entry_.type != TarType::directory) return fail("member without a name");
            continue;
        }
        link_path_.clear();
        if (entry_.type == TarType::hardlink &&
            !normalize_member_path(entry_.link, link_path_, why)) {
            return fail(why);
        }
        if (entry_.type == TarType::symlink && entry_.link.empty()) {
            return fail("symbolic link " + path_ + " without a target");
        }
        // The target is otherwise kept as written and may be absolute or hold "..". What protects
        // the root is that members_ refuses any later member below the link.
        if (entry_.type == TarType::symlink &&
            (entry_.link.find('\0') != std::string::npos || entry_.link.size() > kMaxLinkTarget)) {
            return fail("symbolic link " + path_ + " with a target no file system takes");
        }
        if (!members_.add(path_, entry_.type, link_path_, why)) return fail(why);
        return 1;
    }
}

ssize_t PackageStream::data_piece(const char** data) {
    ssize_t n = tar_.data_piece(data);
    if (n < 0) fail(tar_.error());
    return n;
}

}  // namespace libinstall
