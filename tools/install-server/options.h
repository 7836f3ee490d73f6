// The installation server's command line.
#pragma once

#include <string>
#include <vector>

// One file the server sends: its path and the name announced for it.
struct ServedFile {
    std::string path;
    std::string name;
};

// What the server was told to do.
struct ServerOptions {
    std::string interface;
    ServedFile drivers;
    std::vector<ServedFile> files;  // in the order they are sent
    bool keep = false;              // ask clients to keep their configuration
    long count = 0;                 // exit after this many terminated clients; 0: never
    std::string identity;           // second line of the offer
};

// Parses argv. On --help prints the usage and sets exit_status 0; on an
// error prints it to standard error and sets exit_status 2; both return
// false. True when the server should run.
bool parse_options(int argc, char** argv, ServerOptions* options, int* exit_status);
