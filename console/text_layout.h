// Line output for the 80-column console: single lines, multi-line texts
// and word wrapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes (80 - length) / 2 blanks when centred, then length characters of
// text and a line end.
void print_line(const char* text, size_t length, bool centred);
// print_line for each piece up to a line end, then for the rest (even when
// it is empty).
void print_lines(const char* text, bool centred);
// text with every byte that a terminal could take for a control replaced
// by a blank: 0 to 31, 127, and 128 to 159 (0x9B starts a control sequence
// on terminals that take 8-bit controls). Whatever a medium, a package or
// the server says reaches the console only through this.
std::string console_text(std::string_view text);
// Wraps the words of text into lines of at most 78 characters (each word
// followed by a blank) and prints them; an empty text gives one empty line.
void print_wrapped(const char* text, bool centred);
