// Placeholder until this piece is implemented; replaced by its owner.
#include "startup/staging_install.h"
const char* const staging_devices[] = {nullptr};
bool install_from_staging(TargetDisk&) { return false; }
