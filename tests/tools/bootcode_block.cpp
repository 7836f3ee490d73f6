// Writes the installer's boot code block (the bytes linked into the
// installer) to standard output, for the tests that boot it.
#include <unistd.h>

#include "base/sys.h"
#include "disk/boot_setup.h"

int main() { return base::write_all(STDOUT_FILENO, boot_code_block, BOOT_CODE_SIZE) ? 0 : 1; }
