// The signature block of a package (its PKGSIG text): accepted lines name
// each key once and read back the same once written out; judged against a
// key the block does or does not hold, trust is granted only for a valid
// signature by that key, and a refusal says why.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libinstall/signature.h"

namespace {

// A fixed key pair, made for this target only, so that inputs stay
// meaningful from run to run (its signatures are in the seed corpus).
libinstall::SecretKey const& fixed_key() {
    static libinstall::SecretKey key;
    static bool made = [] {
        std::string why;
        bool parsed = libinstall::parse_secret_key(
            "ed25519-secret f027ad82d08559f2 "
            "jPR9YMcygcAWF/r3T1gEbq0jNm/I9xMa1cTSYaUtXqlibUsFHE2WRKe4yMQl+rdbdFCKQLwT9nfIM6cKDVySug==\n",
            key, why);
        FUZZ_CHECK(parsed);
        return parsed;
    }();
    (void)made;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<libinstall::SignatureLine> lines;
    std::string why;
    bool parsed = libinstall::parse_signatures(text, lines, why);
    if (parsed) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            for (std::size_t k = 0; k < i; ++k) FUZZ_CHECK(lines[i].key_id != lines[k].key_id);
        std::vector<libinstall::SignatureLine> again;
        FUZZ_CHECK(libinstall::parse_signatures(libinstall::signatures_text(lines), again, why));
        FUZZ_CHECK(again.size() == lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            FUZZ_CHECK(again[i].key_id == lines[i].key_id && again[i].signature == lines[i].signature);
    } else {
        FUZZ_CHECK(!why.empty());
    }
    libinstall::SecretKey const& key = fixed_key();
    libinstall::TrustedKeys trust;
    trust.required = true;
    trust.keys.push_back(key.public_key);
    // The seal the seed's signature was made over.
    std::string_view seal = "sha256 03b1c34bab7a008063a621997d30afedd9f15ebc0cd2cd848d23b6f0d06e06d0\n";
    why.clear();
    bool trusted = libinstall::check_trust(seal, text, trust, why);
    if (!trusted) FUZZ_CHECK(!why.empty());
    if (trusted) {
        bool signed_by_key = false;
        for (libinstall::SignatureLine const& line : lines)
            signed_by_key = signed_by_key || (line.key_id == key.public_key.id &&
                                              libinstall::signature_valid(seal, line, key.public_key));
        FUZZ_CHECK(parsed && signed_by_key);
    }
    return 0;
}
