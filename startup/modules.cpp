// Placeholder until this piece is implemented; replaced by its owner.
#include "startup/modules.h"
const char* const storage_modules[] = {nullptr};
const char* const usb_modules[] = {nullptr};
void load_modules(const char* const*) {}
