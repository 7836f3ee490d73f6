// Placeholder until this piece is implemented; replaced by its owner.
#include "disk/install_sequence.h"
bool run_install_sequence(const TargetDisk&, bool) { return false; }
