// Placeholder until this piece is implemented; replaced by its owner.
#include "console/dialogue.h"
void show_banner(const char*) {}
void progress_begin(const char*) {}
void progress_end() {}
bool confirm_erase() { return false; }
bool ask_keep_config() { return false; }
