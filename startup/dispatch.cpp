// Placeholder until this piece is implemented; replaced by its owner.
#include "startup/dispatch.h"
volatile bool installation_finished = false;
void run_installation_mode(TargetDisk&, int, char**) {}
void on_abort_signal(int) {}
void on_child_signal(int) {}
