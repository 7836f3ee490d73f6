// The boot code block of sector 0, assembled from boot_code.asm during the
// build.
#include "disk/boot_setup.h"

const unsigned char boot_code_block[] = {
#include "boot_code_block.inc"
};
static_assert(sizeof boot_code_block == BOOT_CODE_SIZE, "the boot code block must be 184 bytes");
