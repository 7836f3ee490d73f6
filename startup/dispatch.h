// Start-up: the mode dispatch, the final prompt and the signal handlers.
#pragma once

#include "disk/target_disk.h"

// True once the installation is over; the abort handler then does nothing.
extern volatile bool installation_finished;

// Mounts /proc, picks the mode ("-hdd-install", "/TYPE"), runs it, unmounts
// "/floppy" and "/mnt", sets installation_finished and prompts where the
// mode has not.
void run_installation_mode(TargetDisk& disk, int argc, char** argv);
// The first line of the boot type file at path ("/TYPE": at most 79
// characters, newline cut), or the empty text when it cannot be read.
void read_boot_type(const char* path, char (&type)[80]);
// SIGINT: unless the installation is finished, the abort path (notice,
// unmounts, wait for ENTER, reboot).
void on_abort_signal(int signal_number);
// SIGCHLD: reaps ended children other than the ones ChildStream waits for.
void on_child_signal(int signal_number);
