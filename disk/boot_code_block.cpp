// Placeholder until this piece is implemented; replaced by its owner.
#include "disk/boot_setup.h"
const unsigned char boot_code_block[BOOT_CODE_SIZE] = {};
