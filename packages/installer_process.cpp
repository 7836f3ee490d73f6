// Placeholder until this piece is implemented; replaced by its owner.
#include "packages/installer_process.h"
FILE* start_package_installer(const char*, bool) { return nullptr; }
int install_package_from_stdin(const char*, bool) { return 0; }
