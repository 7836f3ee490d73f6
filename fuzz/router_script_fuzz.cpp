// Configuration scripts: an accepted script changes only known keys to
// values the table accepts; exported again and parsed, it makes the same
// change; the signed part of any text is a prefix of it.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "routerconf/key_table.h"
#include "routerconf/script.h"
#include "routerconf/script_signature.h"
#include "routerconf/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    routerconf::SignedText split = routerconf::split_signatures(text);
    FUZZ_CHECK(text.substr(0, split.body.size()) == split.body);
    routerconf::Script script;
    std::vector<routerconf::ScriptError> errors;
    if (!routerconf::parse_script(text, script, errors)) {
        FUZZ_CHECK(!errors.empty());
        for (routerconf::ScriptError const& error : errors) FUZZ_CHECK(!error.rule.empty() && error.line >= 0);
        return 0;
    }
    routerconf::Config stored;
    for (auto const& [key, value] : script.change) {
        FUZZ_CHECK(routerconf::find_key(key) != nullptr);
        FUZZ_CHECK(script.line_of.count(key) == 1);
        std::string rule;
        if (!value) continue;
        FUZZ_CHECK(routerconf::check_value(key, *value, rule));
        stored[key] = *value;
    }
    std::vector<std::string> skipped;
    std::string again = routerconf::export_script(stored, true, skipped);
    FUZZ_CHECK(skipped.empty());
    routerconf::Script back;
    FUZZ_CHECK(routerconf::parse_script(again, back, errors));
    for (auto const& [key, value] : stored) {
        auto found = back.change.find(key);
        FUZZ_CHECK(found != back.change.end() && found->second);
        FUZZ_CHECK(*found->second == value);
    }
    FUZZ_CHECK(back.change.size() == stored.size());
    return 0;
}
