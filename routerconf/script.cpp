/*
 * Turns script text into a set of changes, and a configuration back into script text. parse_script
 * cuts the text into lines and gives each to Parser::line, which checks it against the key table
 * and records the change with the line number of its key. consistency_errors uses those numbers to
 * place the problems that a change brings. export_script writes the same commands that the parser
 * reads.
 */
#include "routerconf/script.h"

#include <sodium.h>

#include "routerconf/key_table.h"
#include "routerconf/values.h"

namespace routerconf {

namespace {

// Errors past this count are dropped, but parse_script still returns false because the list is not
// empty.
constexpr std::size_t kErrorLimit = 20;

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The first word of text, and text after it (trimmed).
std::string_view take_word(std::string_view& text) {
    // text must come in trimmed, as a leading blank would give an empty word.
    std::size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : trim(text.substr(end));
    return word;
}

bool decode_base64(std::string_view text, std::string& bytes) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still returns 0, so
    // end is compared with the end of the text to refuse trailing characters. Decoding shrinks the
    // text, so a buffer of its size is enough.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    out.resize(length);
    bytes = std::move(out);
    return true;
}

std::string encode_base64(std::string_view bytes) {
    std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string text(size, '\0');
    sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL, which is dropped here: 3 bytes give a size of 5
    // and a text of 4.
    text.resize(size - 1);
    return text;
}

// A key as a message shows it: what the line held, which plain_text made
// printable.
std::string shown(std::string_view key) { return "'" + std::string(key) + "'"; }

struct Parser {
    Script& script;
    std::vector<ScriptError>& errors;
    std::map<std::string, std::string> form_of;  // key -> the command that gave it

    void error(int line, std::string rule) {
        if (errors.size() < kErrorLimit) errors.push_back({line, std::move(rule)});
    }

    void line(int number, std::string_view text) {
        std::string rule;
        text = trim(text);
        // Tested before comments are skipped, so a comment must be plain text too.
        if (!plain_text(text, rule)) return error(number, "the line " + rule);
        if (text.empty() || text[0] == '#') return;
        std::string_view command = take_word(text);
        if (command != "set" && command != "unset" && command != "add" && command != "binary") {
            return error(number, "unknown command " + shown(command) + " (set, add, binary, unset)");
        }
        std::string_view key = take_word(text);
        if (key.empty()) return error(number, std::string(command) + " needs a KEY");
        KeySpec const* spec = find_key(key);
        if (!spec) return error(number, shown(key) + ": unknown key");
        std::string name(key);
        auto seen = form_of.find(name);
        // A key may come again only when both lines are add; a set after an add, or an unset after
        // a set, is refused.
        if (seen != form_of.end() && !(command == "add" && seen->second == "add")) {
            return error(number, name + ": given already on line " + std::to_string(script.line_of[name]));
        }
        std::string value(text);
        if (command == "unset") {
            if (!value.empty()) return error(number, "unset takes only KEY");
            script.change[name] = std::nullopt;
        } else if (value.empty()) {
            return error(number, std::string(command) + " " + name + " needs a value");
        } else if (command == "binary") {
            if (spec->form != Form::binary) return error(number, name + ": not a binary key (use set)");
            std::string bytes;
            if (!decode_base64(value, bytes)) return error(number, name + ": the value is not base64");
            if (!check_value(name, bytes, rule)) return error(number, name + ": " + rule);
            script.change[name] = bytes;
        } else if (spec->form == Form::binary) {
            return error(number, name + ": a binary key (use binary KEY BASE64)");
        } else if (command == "add" && spec->form != Form::list) {
            return error(number, name + ": not a list key (use set)");
        } else {
            // A line is one item of a list key: checked as such (the line as a whole is plain text).
            bool good = spec->form == Form::list ? spec->check(value, rule) : check_value(name, value, rule);
            if (!good) return error(number, name + ": " + rule);
            // The first use makes an entry without a value, which takes the item alone. A later
            // add joins its item to the held text with a newline.
            auto& held = script.change[name];
            held = held && !held->empty() ? *held + "\n" + value : value;
        }
        // Recorded only once the line has passed, so a refused line does not turn a later one for
        // the same key into a repeat. Repeated adds keep the number of the first.
        if (seen == form_of.end()) {
            form_of[name] = std::string(command);
            script.line_of[name] = number;
        }
    }
};

}  // namespace

std::string ScriptError::text(std::string const& name) const {
    return line > 0 ? name + ":" + std::to_string(line) + ": " + rule : name + ": " + rule;
}

// On false, script may still hold the changes of the good lines, so callers must go by the result
// before using it.
bool parse_script(std::string_view text, Script& script, std::vector<ScriptError>& errors) {
    script = Script{};
    errors.clear();
    if (text.size() > kScriptLimit) {
        errors.push_back({0, "larger than " + std::to_string(kScriptLimit) + " bytes"});
        return false;
    }
    Parser parser{script, errors, {}};
    int number = 0;
    std::size_t at = 0;
    // A final newline adds no empty line: two one-letter lines, each with its newline, make a size
    // of 4, and at is 4 after the second.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        parser.line(++number, text.substr(at, end - at));
        at = end + 1;
    }
    return errors.empty();
}

std::vector<ScriptError> consistency_errors(Script const& script, Config const& before, Config const& after) {
    std::vector<ScriptError> errors;
    for (Problem const& problem : new_problems(before, after)) {
        int line = 0;
        auto own = script.line_of.find(problem.key);
        if (own != script.line_of.end()) {
            line = own->second;
        } else {
            std::string_view name = key_name(problem.key);
            for (auto const& [key, at] : script.line_of) {
                if (!name.empty() && key_name(key) == name) line = at;
            }
        }
        errors.push_back({line, problem.text()});
    }
    return errors;
}

Config table_defaults() {
    Config config;
    for (KeySpec const& spec : key_table()) {
        for (std::string_view entry : spec.defaults) {
            // Cut at the first blank, so a value may hold blanks itself, as the two addresses of
            // dhcp.eth0 do. An entry must have a blank: without one, the whole entry would become
            // both key and value.
            std::size_t blank = entry.find(' ');
            config[std::string(entry.substr(0, blank))] = std::string(entry.substr(blank + 1));
        }
    }
    return config;
}

std::string export_script(Config const& stored, bool host_key, std::vector<std::string>& skipped) {
    std::string text = "# The router's configuration, as router-config export wrote it.\n";
    for (auto const& [key, value] : stored) {
        KeySpec const* spec = find_key(key);
        std::string rule;
        if (!spec) {
            skipped.push_back(key + ": unknown key");
            continue;
        }
        // A value that fails is left out and named in skipped, since one refused line makes
        // parse_script return false for the whole script.
        if (!check_value(key, value, rule)) {
            skipped.push_back(key + ": " + rule);
            continue;
        }
        if (spec->form == Form::binary) {
            // A binary value left out because host_key is false is not added to skipped.
            if (host_key) text += "binary " + key + " " + encode_base64(value) + "\n";
        } else if (spec->form == Form::list) {
            std::size_t at = 0;
            // Writes one add line per item: for two one-letter items, size 3, at goes 0, 2, 4 and
            // two lines come out.
            while (at <= value.size()) {
                std::size_t end = value.find('\n', at);
                if (end == std::string::npos) end = value.size();
                text += "add " + key + " " + value.substr(at, end - at) + "\n";
                at = end + 1;
            }
        } else {
            text += "set " + key + " " + value + "\n";
        }
    }
    return text;
}

}  // namespace routerconf
