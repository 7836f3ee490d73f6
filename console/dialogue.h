// The shared pieces of the operator dialogue: the welcome banner, the
// progress dots and the two yes/no questions.
#pragma once

// Enters raw mode on console_terminal, hides the cursor, clears the screen
// and prints the two banner lines with the mode text.
void show_banner(const char* mode_text);
// Prints the step text (no line end), flushes, and starts one dot per
// second (SIGALRM, SA_RESTART).
void progress_begin(const char* text);
// Prints a line end and sets SIGALRM to be ignored.
void progress_end();
// The erase warning and "Continue?"; true to go on.
bool confirm_erase();
// "Do you want to keep old configuration? " and an empty line; the answer.
bool ask_keep_config();
