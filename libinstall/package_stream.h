// Reading one package (.opk) from a stream, member by member: the PKGINFO
// metadata first, then the contents, each path checked against the rules
// of a package, and finally the PKGSUM digest and the end of the archive.
// Both loading a package file and installing one go through this.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libinstall/package_info.h"
#include "libinstall/signature.h"
#include "libinstall/tar_reader.h"

namespace libinstall {

constexpr std::size_t kMaxPackageInfo = 64 * 1024;
constexpr std::size_t kMaxSignatures = 64 * 1024;

// True for a package name: 1 to 31 characters of a-z 0-9 . _ + -, the first
// a letter or digit.
bool valid_package_name(std::string_view name);

// Parses PKGINFO text into info (name, version, description, dependencies).
// False with why for a missing or invalid name or version, a repeated key
// or a line that is not "key: value".
bool parse_package_info(std::string_view text, PackageInfo& info, std::string& why);

// Turns a member path into its form relative to the target root: leading
// "./" and empty or "." components dropped, no trailing '/'. False with why
// for an absolute path, one with a ".." component, one holding a control
// character (bytes 0-31 and 127), a name longer than 255 bytes or a result
// longer than 3840 bytes. The root itself gives an empty rel.
bool normalize_member_path(std::string_view raw, std::string& rel, std::string& why);

// The members a package has declared so far, and the rules between them:
// nothing goes below a member that is not a directory (in particular not
// through a symbolic link the package planted), a path other than a
// directory appears once, and a hard link names an earlier member that is
// not a directory.
class MemberCheck {
public:
    enum class Kind : char { directory, implied_directory, symlink, other };
    // Names a path the check holds, for as long as the check lives.
    using Id = std::uint32_t;

    // Adds the member at rel (normalized); link_rel is the normalized target
    // of a hard link. False with why when the member breaks a rule.
    bool add(std::string const& rel, TarType type, std::string const& link_rel, std::string& why);
    // The path of the member the last successful add took.
    Id last_added() const { return last_; }
    // The kind of an earlier member or of a directory implied by one, or
    // null; it stays where it is as long as the check.
    Kind const* find(std::string_view rel) const;
    // The id of an earlier member or of a directory implied by one; false
    // for none.
    bool find_id(std::string_view rel, Id& id) const;
    // The path that id names, and its kind now.
    std::string_view path(Id id) const;
    Kind kind(Id id) const;

private:
    // Paths lie in blocks of this size, none across two, so that a block
    // never moves once written.
    static constexpr std::size_t kBlock = 64 * 1024;

    // The slot that holds rel, or the free one where it would go.
    std::size_t slot_of(std::string_view rel) const;
    // The id of rel, added as kind when new (fresh then true); false when
    // no more paths can be held.
    bool emplace(std::string_view rel, Kind kind, bool& fresh, Id& id);
    // The kind of id, whose path is size bytes long.
    Kind* kind_at(Id id, std::size_t size) { return reinterpret_cast<Kind*>(text_at(id) + size + 1); }
    char* text_at(Id id) const { return blocks_[id / kBlock].get() + id % kBlock; }
    void grow();

    // A package may have many members: each path is kept once, followed by
    // a NUL and its kind, in blocks that are filled one after another (an
    // id is the block's number times kBlock plus the offset in it), and
    // found through an open-addressed table of 1 + the ids (0 for a free
    // slot). The table is rebuilt from the blocks when it grows, so the old
    // one is gone before the new one is filled.
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::uint32_t> used_;  // bytes taken in each block
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
    Id last_ = 0;
};

class PackageStream {
public:
    explicit PackageStream(std::istream& in);

    // Reads the PKGINFO member, which must come first. False with error().
    bool read_info();
    PackageInfo const& info() const { return info_; }
    // The PKGINFO member's bytes.
    std::string const& info_text() const { return info_text_; }

    // The keys the package is held to at its end (the process's trust
    // unless set; null for none).
    void set_trust(TrustedKeys const* trust) { trust_ = trust; }

    // Moves to the next content member: 1 with entry(), path() and
    // link_path() set; 0 once PKGSUM matched the digest of what preceded it,
    // an optional PKGSIG was well formed, only the end of the archive
    // followed and the signatures satisfy the trust; -1 with error().
    int next();
    TarEntry const& entry() const { return entry_; }
    // The member's normalized path, and for a hard link its target's.
    std::string const& path() const { return path_; }
    std::string const& link_path() const { return link_path_; }
    MemberCheck const& members() const { return members_; }

    // The next piece of the current member's data (see TarReader), -1 with
    // error() when the archive ends early.
    ssize_t data_piece(const char** data);

    std::string const& error() const { return error_; }

    // After next() returned 0: the PKGSUM member's contents (what the
    // signatures sign), the PKGSIG member's (empty without one), and the
    // offset where the PKGSUM member ends (its padding included).
    std::string const& seal() const { return seal_; }
    std::string const& signatures() const { return signatures_; }
    std::uint64_t seal_end() const { return seal_end_; }

private:
    int fail(std::string why);
    bool stop(std::string why);
    bool check_digest();
    bool read_signatures(TarEntry const& entry);

    TarReader tar_;
    PackageInfo info_;
    std::string info_text_;
    TarEntry entry_;
    std::string path_;
    std::string link_path_;
    MemberCheck members_;
    std::string error_;
    std::string seal_;
    std::string signatures_;
    std::uint64_t seal_end_ = 0;
    TrustedKeys const* trust_ = &process_trust();
};

}  // namespace libinstall
