/*
 * Takes script text through trust, parsing, consistency and the router's own checks, and on to the
 * store. apply_script parses first, then lets trust decide whether the parse result counts; the
 * checks against the store run as a callback inside Store::apply, under its lock. verify_script
 * needs no store: it gathers its reasons through script_reasons, over a configuration built from
 * the defaults. In both, success goes with an empty list of reasons.
 */
#include "routerconf/script_apply.h"

#include <functional>

#include "routerconf/key_table.h"
#include "routerconf/script_signature.h"
#include "routerconf/services.h"

namespace routerconf {

namespace {

// The parse and consistency reasons of text: after_of gives the
// configuration after a change, before is the one now.
std::vector<std::string> script_reasons(std::string_view text, std::string const& name, Config const& before,
                                        std::function<Config(Change const&)> const& after_of, Script& script) {
    std::vector<std::string> reasons;
    std::vector<ScriptError> errors;
    // A parse error ends the work here: script is undefined then, so neither after_of nor the
    // consistency check may see it.
    if (!parse_script(text, script, errors)) {
        for (ScriptError const& error : errors) reasons.push_back(error.text(name));
        return reasons;
    }
    for (ScriptError const& error : consistency_errors(script, before, after_of(script.change))) {
        reasons.push_back(error.text(name));
    }
    return reasons;
}

}  // namespace

Outcome apply_script(RouterPaths const& router, std::string_view text, std::string const& name, bool allow_unsigned,
                     libinstall::TrustedKeys const* also_trusted) {
    Outcome outcome;
    libinstall::TrustedKeys trust = libinstall::trusted_keys_in(router.keys);
    // The two sets of keys become one: a signature is required as soon as either set asks for it,
    // and a problem with router.keys is reported ahead of one with also_trusted.
    if (also_trusted) {
        trust.keys.insert(trust.keys.end(), also_trusted->keys.begin(), also_trusted->keys.end());
        trust.required = trust.required || also_trusted->required;
        if (trust.problem.empty()) trust.problem = also_trusted->problem;
    }
    std::string why;
    Script script;
    std::vector<ScriptError> errors;
    // Parsed before the signature is looked at, because an empty script needs none. The errors
    // wait until after the trust check, so a script refused for its signature reports that reason
    // alone.
    bool parsed = parse_script(text, script, errors);
    // A script without settings (an empty autorun.scr) changes nothing,
    // signed or not.
    if (parsed && script.change.empty()) {
        outcome.applied = true;
        return outcome;
    }
    if (trust.required) {
        if (script_signed_by(text, trust, why)) {
            outcome.trusted_signature = true;
        } else if (!allow_unsigned) {
            outcome.reasons.push_back(name + ": " + why);
            return outcome;
        }
    }
    if (!parsed) {
        for (ScriptError const& error : errors) outcome.reasons.push_back(error.text(name));
        return outcome;
    }
    // The checks against the store, under its lock, so that no other
    // change slips in between them and the write.
    auto checks = [&](std::string&) {
        // Reading the store takes no lock of its own, so it does not block here while Store::apply
        // holds the lock.
        Config after = router.store.config_after(script.change);
        for (ScriptError const& error : consistency_errors(script, router.store.config(), after)) {
            outcome.reasons.push_back(error.text(name));
        }
        // The start scripts are run only for a change that is consistent as a whole.
        if (!outcome.reasons.empty()) return false;
        for (auto const& [key, value] : script.change) {
            std::string rule;
            if (value && router_check(router.services, key, *value, rule) == RouterCheck::refused) {
                outcome.reasons.push_back(name + ":" + std::to_string(script.line_of[key]) + ": " + key + ": " + rule);
            }
        }
        return outcome.reasons.empty();
    };
    if (!router.store.apply(script.change, why, checks)) {
        // The checks put their refusals in outcome.reasons and leave why alone, so an empty list
        // here means that the store itself failed and why holds the cause.
        if (outcome.reasons.empty()) outcome.reasons.push_back(name + ": not applied: " + why);
        return outcome;
    }
    outcome.applied = true;
    // settings() reads script.change, so it must come before the move.
    outcome.settings = script.settings();
    outcome.change = std::move(script.change);
    return outcome;
}

std::vector<std::string> verify_script(std::string_view text, std::string const& name,
                                       libinstall::TrustedKeys const* trust) {
    std::vector<std::string> reasons;
    std::string why;
    // A bad signature does not stop the work: parse and consistency reasons are still added after
    // it.
    if (trust && !script_signed_by(text, *trust, why)) reasons.push_back(name + ": " + why);
    Config defaults = table_defaults();
    auto after_of = [&](Change const& change) {
        Config after = defaults;
        for (auto const& [key, value] : change) {
            // An unset key keeps the default it started with. find_key needs no null test, since
            // after_of runs only once parse_script has accepted the keys.
            if (value && find_key(key)->form != Form::binary) after[key] = *value;
        }
        return after;
    };
    Script script;
    std::vector<std::string> more = script_reasons(text, name, defaults, after_of, script);
    reasons.insert(reasons.end(), more.begin(), more.end());
    return reasons;
}

}  // namespace routerconf
