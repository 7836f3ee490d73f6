// Ed25519 signatures over a package's seal (the contents of its PKGSUM
// member), the key files that carry them, and the keys a process trusts.
// The cryptography is libsodium's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libinstall {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// A public key and its id: 16 lower-case hexadecimal digits derived from
// the key (a BLAKE2b hash of it), so that a signature names its key.
struct PublicKey {
    std::string id;
    PublicKeyBytes key{};
};

// A secret key as read from its file: the 64 bytes libsodium signs with
// (seed and public key) and the public half; wiped when destroyed.
struct SecretKey {
    SecretKey() = default;
    ~SecretKey();
    SecretKey(SecretKey const&) = delete;
    SecretKey& operator=(SecretKey const&) = delete;

    std::array<std::uint8_t, 64> bytes{};
    PublicKey public_key;
};

// One line of a PKGSIG member.
struct SignatureLine {
    std::string key_id;
    SignatureBytes signature{};
};

// The key id of a public key.
std::string key_id_of(PublicKeyBytes const& key);

// The one-line text of a public key file: "ed25519 KEYID BASE64KEY\n".
std::string public_key_text(PublicKey const& key);
// Parses a public key file's text (one line, a trailing line end allowed);
// false with why for anything else, or an id that does not belong to the key.
bool parse_public_key(std::string_view text, PublicKey& key, std::string& why);
// Parses a secret key file's text ("ed25519-secret KEYID BASE64SECRET\n");
// false with why, also when the secret does not match its id.
bool parse_secret_key(std::string_view text, SecretKey& key, std::string& why);

// Makes a new key pair and writes NAME.sec (mode 0600) and NAME.pub; false
// with why, writing nothing, when either file exists already.
bool generate_key_files(std::string const& name, std::string& why);
// Reads a secret key file; false with why, also when anyone but its owner
// may read it (group or other permission bits).
bool read_secret_key(std::string const& path, SecretKey& key, std::string& why);

// Parses the text of a PKGSIG member: one line "ed25519 KEYID BASE64SIG"
// per signature, each key at most once. False with why for anything else.
bool parse_signatures(std::string_view text, std::vector<SignatureLine>& lines, std::string& why);
// The PKGSIG text of these lines.
std::string signatures_text(std::vector<SignatureLine> const& lines);
// The signature of seal (the PKGSUM contents) by key.
SignatureLine sign_seal(std::string_view seal, SecretKey const& key);
// True when line is a valid signature of seal by key.
bool signature_valid(std::string_view seal, SignatureLine const& line, PublicKey const& key);

// The keys a reader of packages trusts. With required set, a package is
// valid only with a valid signature by one of keys; problem, when not
// empty, says why none can be (a damaged key file) and refuses every one.
struct TrustedKeys {
    bool required = false;
    std::vector<PublicKey> keys;
    std::string problem;
};

// The trust of the public key files (names ending ".pub") of dir: required
// as soon as there is one. A directory that does not exist, or holds no
// such file, requires nothing.
TrustedKeys trusted_keys_in(std::string const& dir);

// Checks a package's seal and PKGSIG text (empty for none) against trust:
// true when trust requires nothing or a trusted key signed the seal;
// otherwise false with a one-line why.
bool check_trust(std::string_view seal, std::string_view signatures, TrustedKeys const& trust, std::string& why);

// The trust every package read in this process is held to (by
// PackageFile::readFrom and Repo::installFrom among others); nothing is
// required until set. Child processes inherit it.
TrustedKeys const& process_trust();
void set_process_trust(TrustedKeys trust);

}  // namespace libinstall
