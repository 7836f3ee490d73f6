// Placeholder until this piece is implemented; replaced by its owner.
#include "console/text_layout.h"
void print_line(const char*, size_t, bool) {}
void print_lines(const char*, bool) {}
void print_wrapped(const char*, bool) {}
