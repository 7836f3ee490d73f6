// The installation server's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the server was told to do.
struct ServerOptions {
    std::string interface;
    std::string plans;                // --plans DIR; empty: the one plan of the command line
    std::string drivers;              // -d: the driver package of the command-line plan
    std::vector<std::string> files;   // FILE...: in the order they are sent
    bool keep = false;                // ask clients to keep their configuration
    long count = 0;                   // exit after this many terminated clients; 0: never
    std::string identity;             // second line of the offer
    std::string events;               // --events FILE: the events as JSON lines
    size_t max_clients = 256;         // conversations held at once
    bool broadcast_replies = false;   // every reply an IP broadcast, as offers are
    std::string require_signed;       // --require-signed DIR: every package signed by a key there
    uint64_t seal_limit_mb = 0;       // --seal-limit MB: bytes held in sealed copies; 0: none
    long threads = 0;                 // --threads N: serving threads; 0: one per processor
};

// Parses argv. On --help prints the usage and sets exit_status 0; on an
// error prints it to standard error and sets exit_status 2; both return
// false. True when the server should run. Files are checked later, with
// the plans. Without --seal-limit, the limit is the default of
// default_seal_limit_mb over /proc/meminfo (1024 MiB when it cannot be read).
bool parse_options(int argc, char** argv, ServerOptions* options, int* exit_status);
