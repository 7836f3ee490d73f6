// Placeholder until this piece is implemented; replaced by its owner.
#include "console/terminal.h"
Terminal* console_terminal = nullptr;
Terminal::~Terminal() { restore(); }
void Terminal::enter_raw_mode() {}
void Terminal::restore() {}
void Terminal::wait_for_key(char) {}
void Terminal::wait_for_enter() {}
bool Terminal::ask_yes_no(const char*) { return false; }
void move_cursor(int, int) {}
void clear_screen() {}
void set_cursor_hidden(bool) {}
void erase_line() {}
void set_attributes(unsigned) {}
