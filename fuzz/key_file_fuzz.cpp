// The text of a public or a secret key file: a key accepted from either is
// consistent (its id is that of its key; a secret key's signatures are
// verified by its public half), and written out again it reads back the
// same; a refusal says why.
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "libinstall/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    libinstall::PublicKey key;
    std::string why;
    if (libinstall::parse_public_key(text, key, why)) {
        FUZZ_CHECK(key.id == libinstall::key_id_of(key.key));
        libinstall::PublicKey again;
        FUZZ_CHECK(libinstall::parse_public_key(libinstall::public_key_text(key), again, why));
        FUZZ_CHECK(again.id == key.id && again.key == key.key);
    } else {
        FUZZ_CHECK(!why.empty());
    }
    libinstall::SecretKey secret;
    why.clear();
    if (libinstall::parse_secret_key(text, secret, why)) {
        FUZZ_CHECK(secret.public_key.id == libinstall::key_id_of(secret.public_key.key));
        libinstall::SignatureLine line = libinstall::sign_seal("seal", secret);
        FUZZ_CHECK(line.key_id == secret.public_key.id);
        FUZZ_CHECK(libinstall::signature_valid("seal", line, secret.public_key));
        FUZZ_CHECK(!libinstall::signature_valid("seal.", line, secret.public_key));
    } else {
        FUZZ_CHECK(!why.empty());
    }
    return 0;
}
