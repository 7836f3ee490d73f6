// Line output for the 80-column console: single lines, multi-line texts
// and word wrapping.
#pragma once

#include <cstddef>

// Writes (80 - length) / 2 blanks when centred, then length characters of
// text and a line end.
void print_line(const char* text, size_t length, bool centred);
// print_line for each piece up to a line end, then for the rest (even when
// it is empty).
void print_lines(const char* text, bool centred);
// Wraps the words of text into lines of at most 78 characters (each word
// followed by a blank) and prints them; an empty text gives one empty line.
void print_wrapped(const char* text, bool centred);
