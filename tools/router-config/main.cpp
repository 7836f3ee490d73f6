// router-config: reads and changes the router's configuration store, and
// applies, exports and checks configuration scripts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/sys.h"
#include "libinstall/signature.h"
#include "routerconf/files.h"
#include "routerconf/first_start.h"
#include "routerconf/key_table.h"
#include "routerconf/script_apply.h"
#include "routerconf/services.h"
#include "routerconf/values.h"

using namespace routerconf;

namespace {

constexpr char kUsage[] =
    "usage: router-config get KEY | set KEY VALUE... | unset KEY | show | keys [PREFIX]\n"
    "       router-config help | check [-v] | export [--host-key] [FILE] | import [--unsigned] FILE|-\n"
    "       router-config first-start [--root DIR] | verify [--keys DIR] FILE...\n";

// A variable that is set but empty counts as unset, so it cannot turn a path into an empty string.
std::string env_or(char const* name, char const* fallback) {
    char const* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Each path can be moved by its environment variable, which lets the commands work on another
// store than the router's own. The values are placed by position: store with its defaults, service
// scripts, trusted keys.
RouterPaths router_paths() {
    return {Store(env_or("ROUTER_STORE", "/orba/store"), env_or("ROUTER_DEFAULTS", "/etc/router/defaults")),
            env_or("ROUTER_SERVICES", "/etc/rc.d/start.d"), env_or("ROUTER_KEYS", "/etc/opk/keys")};
}

// For a malformed command line, status 2; refuse below is for a request that was understood and
// turned down, status 1. Both return the status so that callers can leave with one statement.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int refuse(std::string const& text) {
    std::fprintf(stderr, "router-config: %s\n", text.c_str());
    return 1;
}

// Puts a change into effect: the hostname at once, then the services its
// keys name.
void put_into_effect(RouterPaths const& router, Change const& change) {
    // Looks for the key, not for a value, so unsetting the hostname counts as well. The name is
    // then read from the store, because an unset carries no value, and the store must already hold
    // the change when this is called.
    if (change.count("hostname")) {
        std::string name, why;
        // sethostname takes a length and needs no terminator. A failure here or in a restart is
        // reported but not returned: the change is already stored and stays.
        if (router.store.get("hostname", name, why) && ::sethostname(name.data(), name.size()) != 0) {
            std::fprintf(stderr, "router-config: cannot set the hostname: %s\n", std::strerror(errno));
        }
    }
    // services_to_restart gets the whole change at once, so an import of many keys leads to a
    // single round of restarts.
    for (std::string const& failed : restart(services_to_restart(router.services, change))) {
        std::fprintf(stderr, "router-config: %s restart failed\n", failed.c_str());
    }
}

// Checks and makes a change of the command line; the refusal names the
// key and the rule.
int change_one(RouterPaths const& router, std::string const& key, std::optional<std::string> value, bool verbose) {
    if (!storable_key(key)) {
        std::fprintf(stderr, "router-config: bad key '%s' (letters a-z, digits, '.', '_', '-')\n", key.c_str());
        return 2;
    }
    // Null for a key that the table does not know. Such a key cannot be set, but it can be unset
    // while the store still has it, so that a leftover can be removed.
    KeySpec const* spec = find_key(key);
    std::string rule, why;
    if (!spec && value) return refuse(key + ": unknown key (router-config help lists the keys)");
    if (!spec && !value && !router.store.get(key, rule, why)) return refuse(key + ": unknown key");
    if (spec && spec->form == Form::binary && value) return refuse(key + ": a binary key: set by a script's binary line");
    if (value && !check_value(key, *value, rule)) return refuse(key + ": " + rule);
    Change change{{key, value}};
    // Under the store's lock: the consistency of the whole configuration,
    // then what only the running router can check.
    bool refused = false;
    // Passed to apply, which calls it before the change is made; returning false with a reason
    // stops the change. Checking here and not earlier means that no other writer can alter the
    // configuration between the check and the write.
    auto checks = [&](std::string& reason) {
        // Raised on entry and lowered only when all checks passed. After a failed apply it thus
        // tells a refusal, whose reason is complete, from a failure of the store itself, which
        // gets "not changed:" in front.
        refused = true;
        // Both the present and the changed configuration are handed over, so that a fault which
        // was there before need not block an unrelated change. The first problem is enough to
        // refuse.
        for (Problem const& problem : new_problems(router.store.config(), router.store.config_after(change))) {
            // A change of one key can break a rule of another. The problem then names that other
            // key, and the addition says which change led to it.
            reason = problem.text() + (problem.key == key ? "" : " (after this change of " + key + ")");
            return false;
        }
        // An unset has no value for the router to judge, so the consistency check above is all it
        // gets.
        if (value) {
            RouterCheck checked = router_check(router.services, key, *value, rule);
            if (checked == RouterCheck::refused) {
                reason = key + ": " + rule;
                return false;
            }
            // A skipped check does not refuse the change; without -v it passes silently.
            if (checked == RouterCheck::skipped && verbose && spec && spec->router_check) {
                std::fprintf(stderr, "router-config: %s: the router's own check skipped (no service script)\n",
                             key.c_str());
            }
        }
        refused = false;
        return true;
    };
    if (!router.store.apply(change, why, checks)) return refuse(refused ? why : key + ": not changed: " + why);
    put_into_effect(router, change);
    return 0;
}

int run_set(RouterPaths const& router, std::vector<std::string> const& args, bool verbose) {
    std::string value;
    // Joins the words with single blanks, so set KEY a b stores "a b" as if it had been quoted.
    // args[0] is the key, and main makes sure that a value follows.
    for (std::size_t i = 1; i < args.size(); ++i) value += (i > 1 ? " " : "") + args[i];
    KeySpec const* spec = find_key(args[0]);
    // A list given at once (one item a line) is stored without a final line end.
    if (spec && spec->form == Form::list) {
        while (!value.empty() && value.back() == '\n') value.pop_back();
    }
    return change_one(router, args[0], value, verbose);
}

void print_value(std::string const& key, std::string const& value) {
    // Without a line end this is npos, substr takes the whole value and the loop below does not
    // run.
    std::size_t end = value.find('\n');
    std::printf("%s: %s\n", key.c_str(), value.substr(0, end).c_str());
    while (end != std::string::npos) {
        std::size_t next = value.find('\n', end + 1);
        // For "a\nb" the first round has end = 1 and next = npos; the count is then huge, and
        // substr cuts it to what is left, "b". The npos in end stops the loop.
        std::printf("    %s\n", value.substr(end + 1, next - end - 1).c_str());
        end = next;
    }
}

int run_help() {
    std::fputs(kUsage, stdout);
    std::puts("\nKeys (NAME: 1-15 of a-z 0-9 . _ -, beginning with a letter or digit):");
    for (KeySpec const& spec : key_table()) {
        std::string services;
        for (std::string_view s : spec.services) services += (services.empty() ? "" : " ") + std::string(s);
        if (spec.pattern == "hostname") services = "(the hostname is set at once) " + services;
        // Printed with an explicit length, so the text needs no terminator.
        std::printf("  %s\n      %.*s\n", std::string(spec.pattern).c_str(), int(spec.takes.size()), spec.takes.data());
        std::string defaults;
        for (std::string_view d : spec.defaults) defaults += (defaults.empty() ? "" : ", ") + std::string(d);
        std::printf("      restarts: %s%s%s\n", services.c_str(), defaults.empty() ? "" : "; default: ", defaults.c_str());
    }
    std::puts("\nScripts (import, export, first-start, verify): one command a line, '#' comments:\n"
              "  set KEY VALUE...   add KEY ITEM (a list's items)   binary KEY BASE64   unset KEY");
    return 0;
}

int run_check(RouterPaths const& router, bool verbose) {
    Config config = router.store.config();
    // Gathers what is wrong with the configuration as a whole; the loop adds what the router's own
    // checks refuse. Nothing stops at the first problem, so one run shows them all.
    std::vector<Problem> problems = check_config(config);
    for (auto const& [key, value] : config) {
        std::string rule;
        KeySpec const* spec = find_key(key);
        // Keys outside the table have no check of their own to run and are left to check_config.
        if (!spec || !spec->router_check) continue;
        RouterCheck checked = router_check(router.services, key, value, rule);
        if (checked == RouterCheck::refused) problems.push_back({key, rule});
        if (checked == RouterCheck::skipped && verbose) {
            std::fprintf(stderr, "%s: the router's own check skipped (no service script)\n", key.c_str());
        }
    }
    for (Problem const& problem : problems) std::printf("%s\n", problem.text().c_str());
    return problems.empty() ? 0 : 1;
}

int run_export(RouterPaths const& router, std::vector<std::string> const& args) {
    bool host_key = false;
    std::string file;
    for (std::string const& arg : args) {
        if (arg == "--host-key") host_key = true;
        else if (arg.size() > 1 && arg[0] == '-') return usage();
        else if (file.empty()) file = arg;
        else return usage();
    }
    std::vector<std::string> skipped;
    // What cannot be exported is left out and named in skipped. The script is still written, but
    // the exit status is then 1, so that a caller does not take it for a complete copy.
    std::string text = export_script(router.store.stored(), host_key, skipped);
    for (std::string const& line : skipped) std::fprintf(stderr, "router-config: not exported: %s\n", line.c_str());
    if (file.empty() || file == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        std::string why;
        // A script that may hold the host key is readable by its owner alone; any other can be
        // read by everyone.
        if (!write_file_aside(file, text, host_key ? 0600 : 0644, why)) return refuse(why);
    }
    return skipped.empty() ? 0 : 1;
}

int run_import(RouterPaths const& router, std::vector<std::string> const& args) {
    bool unsigned_ok = false;
    std::string file;
    for (std::string const& arg : args) {
        if (arg == "--unsigned") unsigned_ok = true;
        else if (arg.size() > 1 && arg[0] == '-') return usage();
        else if (file.empty()) file = arg;
        else return usage();
    }
    if (file.empty()) return usage();
    std::string text, why;
    if (file == "-") {
        // Several keys changed at once from a pipe: printf 'set ...\nset ...\n' | router-config import -
        file = "standard input";
        // Reading stops once the text is longer than the limit, so an endless pipe costs at most
        // one buffer more than kScriptLimit.
        char buffer[16384];
        ssize_t n;
        while ((n = base::read_retry(0, buffer, sizeof buffer)) > 0 && text.size() <= kScriptLimit) text.append(buffer, n);
        // A read error discards what came before it; half a script is never applied.
        if (n < 0) return refuse("standard input: " + std::string(std::strerror(errno)));
    } else if (!read_file(file, kScriptLimit, text, why)) {
        return refuse(why);
    }
    // The script is applied as a whole or not at all, and the outcome carries either the reasons
    // or the change that put_into_effect needs.
    Outcome outcome = apply_script(router, text, file, unsigned_ok);
    if (!outcome.applied) {
        for (std::string const& reason : outcome.reasons) std::fprintf(stderr, "router-config: %s\n", reason.c_str());
        std::fprintf(stderr, "router-config: %s refused, nothing changed\n", file.c_str());
        return 1;
    }
    // Only chooses the wording of the message; whether the script was acceptable has been decided
    // by apply_script. A script with no settings gets no remark about signatures.
    bool trusts = libinstall::trusted_keys_in(router.keys).required;
    std::printf("%s applied, %zu %s%s\n", file.c_str(), outcome.settings, outcome.settings == 1 ? "setting" : "settings",
                outcome.trusted_signature ? " (signed by a trusted key)"
                : outcome.settings == 0   ? ""
                : trusts                  ? " (not signed by a trusted key: imported with --unsigned)"
                                          : " (not signed: this router trusts no key)");
    put_into_effect(router, outcome.change);
    return 0;
}

// Takes its own copy of the paths because another root replaces them. It returns 0 on every way
// out, even after bad arguments.
int run_first_start(RouterPaths router, std::vector<std::string> const& args) {
    std::string root = "/";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root" && i + 1 < args.size()) {
            root = args[++i];
        } else {
            std::fputs(kUsage, stderr);
            return 0;  // never stops a boot
        }
    }
    // All paths are moved below the root, so for /mnt the store is /mnt/orba/store. The
    // environment's paths are dropped here, which keeps the running system's files out of the work
    // on another tree.
    if (root != "/") {
        router = {Store(root + "/orba/store", root + "/etc/router/defaults"), root + "/etc/rc.d/start.d",
                  root + "/etc/opk/keys"};
    }
    (void)first_start(root, router, stdout);
    return 0;
}

int run_verify(std::vector<std::string> const& args) {
    std::vector<std::string> files;
    libinstall::TrustedKeys trust;
    bool with_keys = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--keys" && i + 1 < args.size()) {
            // A second --keys replaces the first, so the last directory counts.
            trust = libinstall::trusted_keys_in(args[++i]);
            if (!trust.problem.empty()) return refuse(trust.problem);
            // With no key no script could pass, so this is reported once here and not as a failure
            // of each file. args[i] is the directory by now, since i was moved on above.
            if (trust.keys.empty()) return refuse(args[i] + ": no public key (*.pub)");
            with_keys = true;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usage();
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.empty()) return usage();
    bool all = true;
    for (std::string const& file : files) {
        std::string text, why;
        std::vector<std::string> reasons;
        if (read_file(file, kScriptLimit, text, why)) {
            // With a null trust the script's lines are checked but no signature is demanded.
            reasons = verify_script(text, file, with_keys ? &trust : nullptr);
        } else {
            // An unreadable file is treated like a bad one: its reason is printed and the loop
            // goes on to the next.
            reasons.push_back(why);
        }
        for (std::string const& reason : reasons) std::printf("%s\n", reason.c_str());
        if (reasons.empty()) std::printf("%s: good%s\n", file.c_str(), with_keys ? ", signed by a trusted key" : "");
        all = all && reasons.empty();
    }
    return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    // Taken off before the command is looked at, so -v has to come first; check alone also accepts
    // it after its name.
    if (!args.empty() && args[0] == "-v") {
        verbose = true;
        args.erase(args.begin());
    }
    if (args.empty()) return usage();
    std::string command = args[0];
    args.erase(args.begin());
    RouterPaths router = router_paths();
    // From here args holds only what follows the command. A known command with the wrong number of
    // arguments matches no branch and ends at the usage text.
    if (command == "get" && args.size() == 1) {
        std::string value, why;
        if (!router.store.get(args[0], value, why)) {
            std::fprintf(stderr, "router-config: %s\n", why.c_str());
            // Tells a key that could never exist, 2, from one that has no value, 1, so that
            // scripts can react to the difference.
            return storable_key(args[0]) ? 1 : 2;
        }
        KeySpec const* spec = find_key(args[0]);
        // A line end is added for the reader of a text value but not to a binary one, whose bytes
        // must come out unchanged. fwrite is used because such a value may hold zero bytes.
        if (!spec || spec->form != Form::binary) value += "\n";
        std::fwrite(value.data(), 1, value.size(), stdout);
        return 0;
    }
    if (command == "set" && args.size() >= 2) return run_set(router, args, verbose);
    if (command == "unset" && args.size() == 1) return change_one(router, args[0], std::nullopt, verbose);
    if (command == "show" && args.empty()) {
        for (auto const& [key, value] : router.store.config()) print_value(key, value);
        return 0;
    }
    if (command == "keys" && args.size() <= 1) {
        for (std::string const& key : router.store.keys()) {
            // rfind at position 0 tests for the prefix, so a PREFIX found in the middle of a key
            // does not match.
            if (args.empty() || key.rfind(args[0], 0) == 0) std::printf("%s\n", key.c_str());
        }
        return 0;
    }
    if (command == "help" && args.empty()) return run_help();
    // Any other argument falls through both tests and on to the usage text.
    if (command == "check") {
        if (args.size() == 1 && args[0] == "-v") return run_check(router, true);
        if (args.empty()) return run_check(router, verbose);
    }
    if (command == "export") return run_export(router, args);
    if (command == "import") return run_import(router, args);
    if (command == "first-start") return run_first_start(router, args);
    if (command == "verify") return run_verify(args);
    return usage();
}
