/*
 * Reads, writes and checks Ed25519 keys and signatures kept as short text lines, and decides
 * whether a package's seal is signed by an accepted key. Key files and PKGSIG lines go through the
 * same strict splitting and base64 decoding, and key ids are recomputed from the key bytes, not
 * taken from the file. For a decision, trusted_keys_in collects public keys into a TrustedKeys,
 * and check_trust parses the signatures, matches them by key id and verifies them over the seal.
 * Failures return false with a reason in why. The one lasting state is the process-wide trust at
 * the end.
 */
#include "libinstall/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/sys.h"

namespace libinstall {
namespace {

// First word of public key files and of PKGSIG lines. Secret key files begin with a different
// word, so neither kind of key file parses as the other.
constexpr std::string_view kAlgorithm = "ed25519";
constexpr std::string_view kSecretAlgorithm = "ed25519-secret";
constexpr std::size_t kIdBytes = 8;
// A key file is one short line; anything much longer is not one.
constexpr std::size_t kMaxKeyFile = 4096;

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

void ensure_sodium() {
    // Idempotent. It chooses the processor's fastest code; checking needs no
    // randomness, so even a failure (no random source) leaves it correct.
    if (sodium_init() < 0) return;
}

std::string to_base64(std::uint8_t const* data, std::size_t length) {
    // The encoded length counts the closing NUL that sodium_bin2base64 writes, so the string is
    // made one longer and cut back afterwards: 32 bytes need 45 characters here and give 44.
    std::size_t size = sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL);
    std::string text(size, '\0');
    sodium_bin2base64(text.data(), size, data, length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(size - 1);
    return text;
}

// Decodes exactly length bytes of base64 text.
bool from_base64(std::string_view text, std::uint8_t* out, std::size_t length) {
    std::size_t got = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, length, text.data(), text.size(), nullptr, &got, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    // Given an end pointer, sodium_base642bin stops at a foreign character without reporting an
    // error, so trailing text has to be caught here, as does data that is too short.
    return got == length && end == text.data() + text.size();
}

// Splits "A B C" (one blank between fields) into its three fields.
bool three_fields(std::string_view line, std::string_view fields[3]) {
    for (int i = 0; i < 2; ++i) {
        std::size_t blank = line.find(' ');
        // A blank at position 0 means an empty field, so two blanks in a row are refused. The
        // check after the loop refuses a fourth field or a trailing blank.
        if (blank == std::string_view::npos || blank == 0) return false;
        fields[i] = line.substr(0, blank);
        line.remove_prefix(blank + 1);
    }
    if (line.empty() || line.find(' ') != std::string_view::npos) return false;
    fields[2] = line;
    return true;
}

// The one line of a key file, its line end removed.
bool one_line(std::string_view text, std::string_view& line) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.find('\n') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
    line = text;
    return true;
}

// Reads a key file whole; its permission bits into mode unless null.
bool read_small_file(std::string const& path, std::string& text, std::string& why, mode_t* mode = nullptr) {
    base::Fd fd(base::open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(why, path + ": " + std::strerror(errno));
    struct stat status;
    // Asked of the open descriptor, not the path, so the mode belongs to the very file whose text
    // is read.
    if (mode && ::fstat(fd.get(), &status) != 0) return fail(why, path + ": " + std::strerror(errno));
    if (mode) *mode = status.st_mode & 07777;
    // Room for one byte more than allowed: reading 4097 bytes shows that the file is too long,
    // while one of exactly 4096 still passes.
    text.assign(kMaxKeyFile + 1, '\0');
    ssize_t n = base::read_full(fd.get(), text.data(), text.size());
    if (n < 0) return fail(why, path + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(n) > kMaxKeyFile) return fail(why, path + ": not a key file (too long)");
    text.resize(static_cast<std::size_t>(n));
    return true;
}

// Creates path (which must not exist) with mode and the given text.
bool write_new_file(std::string const& path, std::string_view text, mode_t mode, std::string& why) {
    // O_EXCL makes creation fail if the path has appeared meanwhile, so nothing is overwritten,
    // and the unlink below removes a file made here.
    base::Fd fd(base::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(why, "cannot create " + path + ": " + std::strerror(errno));
    // The umask may have taken bits from the mode given to open; fchmod sets it exactly.
    bool ok = ::fchmod(fd.get(), mode) == 0 && base::write_all(fd.get(), text.data(), text.size());
    // Some write errors show up only at close, so its result counts as well.
    if (::close(fd.release()) != 0) ok = false;
    if (!ok) {
        // Saved first, because unlink may change errno before the message is built.
        int error = errno;
        ::unlink(path.c_str());
        return fail(why, "cannot write " + path + ": " + std::strerror(error));
    }
    return true;
}

// Upper-case digits are refused: ids are compared as plain strings, so each id must have a single
// spelling.
bool is_key_id(std::string_view id) {
    if (id.size() != 2 * kIdBytes) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// sodium_memzero is not optimized away, as a plain memset before the end of an object's life could
// be.
SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

std::string key_id_of(PublicKeyBytes const& key) {
    ensure_sodium();
    std::uint8_t hash[crypto_generichash_BYTES_MIN];
    // The id is the first 8 bytes of the hash in hexadecimal. BLAKE2b mixes the output length into
    // its result, so changing the hash size would change every id, not just lengthen it.
    crypto_generichash(hash, sizeof hash, key.data(), key.size(), nullptr, 0);
    char hex[2 * kIdBytes + 1];
    sodium_bin2hex(hex, sizeof hex, hash, kIdBytes);
    return hex;
}

std::string public_key_text(PublicKey const& key) {
    return std::string(kAlgorithm) + " " + key.id + " " + to_base64(key.key.data(), key.key.size()) + "\n";
}

bool parse_public_key(std::string_view text, PublicKey& key, std::string& why) {
    ensure_sodium();
    std::string_view line, fields[3];
    if (!one_line(text, line) || !three_fields(line, fields)) return fail(why, "not a public key file");
    if (fields[0] != kAlgorithm) return fail(why, "unknown key algorithm '" + std::string(fields[0]) + "'");
    // Decodes straight into key, which therefore may be partly filled when the function returns
    // false; use it only after true.
    if (!from_base64(fields[2], key.key.data(), key.key.size())) return fail(why, "malformed public key");
    key.id = key_id_of(key.key);
    if (fields[1] != key.id) return fail(why, "the key id does not belong to the key");
    return true;
}

bool parse_secret_key(std::string_view text, SecretKey& key, std::string& why) {
    ensure_sodium();
    std::string_view line, fields[3];
    if (!one_line(text, line) || !three_fields(line, fields) || fields[0] != kSecretAlgorithm) {
        return fail(why, "not a secret key file");
    }
    if (!from_base64(fields[2], key.bytes.data(), key.bytes.size())) return fail(why, "malformed secret key");
    // The public half must be the one the seed gives, or signatures would
    // name a key that cannot check them.
    std::uint8_t seed[crypto_sign_SEEDBYTES], check_pk[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t check_sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_ed25519_sk_to_seed(seed, key.bytes.data());
    crypto_sign_seed_keypair(check_pk, check_sk, seed);
    // An Ed25519 secret key is the seed followed by the public key, so comparing all 64 bytes with
    // the rebuilt pair finds a public half that does not fit its seed.
    bool consistent = sodium_memcmp(check_sk, key.bytes.data(), sizeof check_sk) == 0;
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(check_sk, sizeof check_sk);
    if (!consistent) return fail(why, "damaged secret key");
    std::copy(check_pk, check_pk + sizeof check_pk, key.public_key.key.begin());
    key.public_key.id = key_id_of(key.public_key.key);
    if (fields[1] != key.public_key.id) return fail(why, "the key id does not belong to the key");
    return true;
}

bool generate_key_files(std::string const& name, std::string& why) {
    ensure_sodium();
    std::string sec_path = name + ".sec", pub_path = name + ".pub";
    struct stat st;
    for (std::string const* path : {&sec_path, &pub_path}) {
        // lstat does not follow links, so even a dangling symbolic link counts as existing. Both
        // names are checked before either file is made.
        if (::lstat(path->c_str(), &st) == 0) return fail(why, *path + " exists already");
    }
    SecretKey key;
    crypto_sign_keypair(key.public_key.key.data(), key.bytes.data());
    key.public_key.id = key_id_of(key.public_key.key);
    std::string secret = std::string(kSecretAlgorithm) + " " + key.public_key.id + " " +
                         to_base64(key.bytes.data(), key.bytes.size()) + "\n";
    bool ok = write_new_file(sec_path, secret, 0600, why);
    // The text holds the whole secret key in base64, so it is wiped whether or not the write
    // succeeded.
    sodium_memzero(secret.data(), secret.size());
    if (!ok) return false;
    // A secret file without its public partner would block the next attempt under this name, so it
    // is removed again.
    if (!write_new_file(pub_path, public_key_text(key.public_key), 0644, why)) {
        ::unlink(sec_path.c_str());
        return false;
    }
    return true;
}

bool read_secret_key(std::string const& path, SecretKey& key, std::string& why) {
    std::string text;
    mode_t mode = 0;
    if (!read_small_file(path, text, why, &mode)) return false;
    bool ok = parse_secret_key(text, key, why);
    sodium_memzero(text.data(), text.size());
    if (!ok) why = path + ": " + why;
    // Any group or other bit refuses the key: 0640 & 077 is 040, while 0600 and 0400 give 0.
    if (ok && (mode & 077) != 0) {
        // Whoever else could read it could sign as its owner.
        char octal[16];
        std::snprintf(octal, sizeof octal, "%04o", unsigned(mode));
        why = path + ": a secret key that others may read (mode " + octal +
              "): not used; make it its owner's alone (chmod 600)";
        sodium_memzero(key.bytes.data(), key.bytes.size());
        return false;
    }
    return ok;
}

// Empty text succeeds with no lines; the caller decides what that means. On failure, lines may
// still hold those parsed before the bad one.
bool parse_signatures(std::string_view text, std::vector<SignatureLine>& lines, std::string& why) {
    lines.clear();
    // With a final line end guaranteed, each find in the loop succeeds and end + 1 never passes
    // the end of the text.
    if (!text.empty() && text.back() != '\n') return fail(why, "malformed PKGSIG (no line end)");
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end), fields[3];
        text.remove_prefix(end + 1);
        SignatureLine parsed;
        if (!three_fields(line, fields) || fields[0] != kAlgorithm || !is_key_id(fields[1]) ||
            !from_base64(fields[2], parsed.signature.data(), parsed.signature.size())) {
            return fail(why, "malformed PKGSIG line");
        }
        parsed.key_id = fields[1];
        for (SignatureLine const& earlier : lines) {
            if (earlier.key_id == parsed.key_id) return fail(why, "PKGSIG names key " + parsed.key_id + " twice");
        }
        lines.push_back(std::move(parsed));
    }
    return true;
}

std::string signatures_text(std::vector<SignatureLine> const& lines) {
    std::string text;
    for (SignatureLine const& line : lines) {
        text += std::string(kAlgorithm) + " " + line.key_id + " " +
                to_base64(line.signature.data(), line.signature.size()) + "\n";
    }
    return text;
}

SignatureLine sign_seal(std::string_view seal, SecretKey const& key) {
    ensure_sodium();
    SignatureLine line;
    line.key_id = key.public_key.id;
    crypto_sign_detached(line.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(seal.data()),
                         seal.size(), key.bytes.data());
    return line;
}

// The id is compared first, so a line that names another key fails without any verification.
bool signature_valid(std::string_view seal, SignatureLine const& line, PublicKey const& key) {
    ensure_sodium();
    return line.key_id == key.id &&
           crypto_sign_verify_detached(line.signature.data(), reinterpret_cast<const unsigned char*>(seal.data()),
                                       seal.size(), key.key.data()) == 0;
}

TrustedKeys trusted_keys_in(std::string const& dir) {
    TrustedKeys trust;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
        // A directory that is there but cannot be read may hold keys: trust nothing.
        if (errno != ENOENT && errno != ENOTDIR) {
            trust.required = true;
            trust.problem = "cannot read the key directory " + dir + ": " + std::strerror(errno);
        }
        return trust;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle.get())) {
        std::string_view name = entry->d_name;
        // The size test leaves out a file named just ".pub".
        if (name.size() > 4 && name.substr(name.size() - 4) == ".pub") names.emplace_back(name);
    }
    // readdir gives no fixed order; sorting makes the reported problem the first bad file by name.
    std::sort(names.begin(), names.end());
    for (std::string const& name : names) {
        // Set before the file is read, so a damaged key file still makes signatures required.
        trust.required = true;
        std::string text, why;
        PublicKey key;
        if (!read_small_file(dir + "/" + name, text, why) || !parse_public_key(text, key, why)) {
            if (trust.problem.empty()) trust.problem = "bad trusted key file " + name + ": " + why;
            continue;
        }
        trust.keys.push_back(std::move(key));
    }
    return trust;
}

bool check_trust(std::string_view seal, std::string_view signatures, TrustedKeys const& trust, std::string& why) {
    if (!trust.required) return true;
    // One unusable key file refuses every package, even one signed by a key that did load.
    if (!trust.problem.empty()) return fail(why, trust.problem);
    std::vector<SignatureLine> lines;
    // A single malformed or repeated line refuses the whole text, even beside a good signature.
    if (!parse_signatures(signatures, lines, why)) return false;
    if (lines.empty()) return fail(why, "not signed (a signature by a trusted key is required)");
    std::string bad, others;
    for (SignatureLine const& line : lines) {
        auto key = std::find_if(trust.keys.begin(), trust.keys.end(),
                                [&](PublicKey const& k) { return k.id == line.key_id; });
        // An unknown key is only noted for the message; a later line may still be by a trusted
        // key. So with an unknown, a bad and a valid signature in turn, the result is true.
        if (key == trust.keys.end()) {
            others += (others.empty() ? "" : " ") + line.key_id;
        } else if (signature_valid(seal, line, *key)) {
            return true;
        } else if (bad.empty()) {
            bad = line.key_id;
        }
    }
    // A failed signature by a trusted key is reported ahead of unknown signers, as it says more
    // about the package.
    if (!bad.empty()) return fail(why, "bad signature by key " + bad);
    return fail(why, "not signed by a trusted key (signed by " + others + ")");
}

namespace {
TrustedKeys& trust_of_process() {
    static TrustedKeys trust;
    return trust;
}
}  // namespace

// Returns a reference to the one shared object, so a reference kept by a caller shows what a later
// set_process_trust stores.
TrustedKeys const& process_trust() { return trust_of_process(); }

void set_process_trust(TrustedKeys trust) { trust_of_process() = std::move(trust); }

}  // namespace libinstall
