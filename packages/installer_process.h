// The child process that installs one package from its standard input.
#pragma once

#include <cstdio>

// Starts the installer child (ChildStream::open_function_writer); a write
// stream into which the caller pours the package file, or null.
FILE* start_package_installer(const char* root, bool init_flag);
// Runs in the child: chroot to root (when not null), chdir "/", Repo::init
// with init_flag, Repo::installFrom standard input. Returns when the package
// was installed (the child then ends with status 0); otherwise ends the
// child at once with status 1.
int install_package_from_stdin(const char* root, bool init_flag);
