// Loading of the kernel's driver modules, straight from their files.
#pragma once

// Storage drivers, in load order, null-terminated.
extern const char* const storage_modules[];
// USB drivers, in load order, null-terminated.
extern const char* const usb_modules[];

// Loads each module of the list with init_module; one ERROR line for each
// that cannot be read, nothing for the others.
void load_modules(const char* const* list);
