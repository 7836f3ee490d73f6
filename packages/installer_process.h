// The child process that installs one package from its standard input.
#pragma once

#include <cstdio>
#include <string>

// Starts the installer child (ChildStream::open_function_writer); a write
// stream into which the caller pours the package file, or null.
FILE* start_package_installer(const char* root, bool init_flag);
// Closes the stream of start_package_installer and collects its child:
// true when the package went in, that is when all of it was written and
// the child ended with status 0.
bool finish_package_installer(FILE* installer, bool written);
// The fatal line of a package that did not go in, its name shown through
// console_text.
void report_package_not_installed(const std::string& name);
// Runs in the child: chroot to root (when not null), chdir "/", Repo::init
// with init_flag, Repo::installFrom standard input (keeping the files of
// "orba/store" after configuration_written_back). installFrom's result
// (not 0 when installed), which becomes the child's exit status.
int install_package_from_stdin(const char* root, bool init_flag);
