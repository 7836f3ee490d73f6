/*
 * Checks configuration scripts and signs them for opk, which sends a file here by its ending
 * alone. Signing and checking both read the file up to one size limit, pass its text to the same
 * verifier and gather the reasons against it. An empty list of reasons means success, and any
 * reason makes the result false.
 */
#include "script_commands.h"

#include <cstdio>
#include <vector>

#include "routerconf/files.h"
#include "routerconf/script.h"
#include "routerconf/script_apply.h"
#include "routerconf/script_signature.h"

bool is_script_path(std::string const& path) {
    // The length test refuses a bare ".scr" and keeps size() - 4 from wrapping on shorter paths;
    // "a.scr" is compared from position 1.
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".scr") == 0;
}

bool sign_script(std::string const& path, libinstall::SecretKey const& key) {
    std::string text, why;
    std::vector<std::string> reasons;
    if (!routerconf::read_file(path, routerconf::kScriptLimit, text, why)) {
        reasons.push_back(why);
    } else {
        // A script the router would refuse is not worth a signature.
        reasons = routerconf::verify_script(text, path, nullptr);
    }
    // Runs only when reading and checking gave no reason, so a refused script's file is not
    // touched.
    if (reasons.empty() && !routerconf::sign_script_file(path, key, why)) reasons.push_back(why);
    for (std::string const& reason : reasons) std::fprintf(stderr, "opk: sign: %s\n", reason.c_str());
    if (!reasons.empty()) return false;
    std::printf("%s: signed by %s\n", path.c_str(), key.public_key.id.c_str());
    return true;
}

bool verify_script_file(std::string const& path, libinstall::TrustedKeys const* trust) {
    std::string text, why;
    if (!routerconf::read_file(path, routerconf::kScriptLimit, text, why)) {
        std::fprintf(stderr, "opk: %s\n", why.c_str());
        return false;
    }
    std::vector<std::string> reasons = routerconf::verify_script(text, path, trust);
    // Signers are listed even when the script is bad or no keys were given; being listed says
    // nothing about whether a signature is valid.
    std::vector<libinstall::SignatureLine> lines;
    (void)libinstall::parse_signatures(routerconf::split_signatures(text).signatures, lines, why);
    if (lines.empty()) std::printf("%s: not signed\n", path.c_str());
    for (libinstall::SignatureLine const& line : lines) std::printf("  signed by %s\n", line.key_id.c_str());
    for (std::string const& reason : reasons) std::printf("%s\n", reason.c_str());
    if (reasons.empty()) std::printf("%s: OK%s\n", path.c_str(), trust ? ", trusted" : "");
    return reasons.empty();
}
