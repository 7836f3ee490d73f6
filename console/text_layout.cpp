/*
 * Lays out text for an 80-column console: cleaning control bytes, centring lines and wrapping
 * words. Both print_lines and print_wrapped send finished lines through print_line. Widths count
 * bytes, not characters.
 */
#include "console/text_layout.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t screen_width = 80;
constexpr size_t wrap_width = 78;

bool is_separator(char c) { return c == ' ' || c == '\n'; }

}  // namespace

std::string console_text(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Line ends are replaced too, so the result is a single line.
        if (byte < 32 || (byte >= 127 && byte < 160)) c = ' ';
    }
    return shown;
}

void print_line(const char* text, size_t length, bool centred) {
    // A 20-byte line gets 30 spaces; the length check also keeps the unsigned subtraction from
    // wrapping around.
    if (centred && length < screen_width) {
        for (size_t i = 0; i < (screen_width - length) / 2; ++i) putchar(' ');
    }
    fwrite(text, 1, length, stdout);
    putchar('\n');
}

void print_lines(const char* text, bool centred) {
    for (const char* end; (end = strchr(text, '\n')) != nullptr; text = end + 1) {
        print_line(text, static_cast<size_t>(end - text), centred);
    }
    print_line(text, strlen(text), centred);
}

void print_wrapped(const char* text, bool centred) {
    char line[screen_width];
    size_t used = 0;
    while (*text) {
        if (is_separator(*text)) {
            ++text;
            continue;
        }
        size_t word = 0;
        while (text[word] && !is_separator(text[word])) ++word;
        // With 70 bytes used, a 7-byte word still fits (78), but an 8-byte word starts a new line.
        if (used + word + 1 > wrap_width) {
            print_line(line, used, centred);
            used = 0;
        }
        // A word too long for any line is cut into screen-wide pieces; the
        // last piece goes on like an ordinary word.
        while (word > screen_width - 1) {
            // A word this long has already flushed the line above, so its pieces cannot overtake
            // earlier text; 200 bytes give two pieces of 79 and leave 42.
            print_line(text, screen_width - 1, centred);
            text += screen_width - 1;
            word -= screen_width - 1;
        }
        memcpy(line + used, text, word);
        used += word;
        if (used < screen_width) line[used++] = ' ';
        text += word;
    }
    print_line(line, used, centred);
}
