// Runs a tool and keeps what it says.
#pragma once

#include <string>
#include <vector>

namespace upgrade {

// Runs args (base::run_program) with its standard output and error both
// into a file of scratch, and hands back their text (at most 64 KiB, line
// ends at the end dropped). The raw wait status, or -1 when the file or
// the child cannot be had.
int run_captured(std::vector<std::string> const& args, std::string const& scratch, std::string& text);

// The cause a failed run_captured gives: "cannot run PROGRAM" for a
// program that could not be started, else the last line it said (or
// "PROGRAM failed").
std::string run_failure(std::vector<std::string> const& args, int status, std::string const& text);

}  // namespace upgrade
