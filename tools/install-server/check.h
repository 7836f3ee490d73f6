// The checks before anything is served: every file of a plan exists and is
// readable, its name fits the protocol, every package is valid, and each
// conversation fits the 65,535 packets a client can accept.
#pragma once

#include <cstdint>
#include <string>

#include "libinstall/signature.h"
#include "plan.h"
#include "sealed_copy.h"

// Server packets a client accepts in one conversation.
inline constexpr uint64_t kConversationPackets = 65535;

// True for a name the client writes as a configuration file: longer than
// four characters and ending in ".scr".
bool is_configuration_name(const std::string& name);

// Server packets of a driver conversation for a file of size bytes, and of
// an installation conversation for the files of a plan.
uint64_t driver_conversation_packets(uint64_t size);
uint64_t installation_conversation_packets(const Plan& plan);

// The keys every served package must be signed by (--require-signed DIR):
// the directory they were read from, named in refusals, and its keys.
struct RequiredSigners {
    std::string directory;
    libinstall::TrustedKeys keys;
};

// Reads the public keys of directory into signers. False with one line in
// error when a key file there is damaged or unreadable, or none is found.
bool read_required_signers(const std::string& directory, RequiredSigners* signers, std::string* error);

// Checks the contents of one file before it is served, reading it once,
// and records the size and digest of the bytes read and the file's
// identity: a readable regular file; for a package a valid package (read
// whole by the package library), for a configuration file a script the
// router would take (the router's own parser and checks over the key
// table's defaults); either signed by one of signers' keys unless signers
// is null. On failure, false with one line naming the file (and a script's
// line and rule) in error.
// With copies (and room left in them), the bytes are first copied into a
// sealed copy, which is what is checked and, once passed, held in
// file->sealed and served; a file of the same identity checked before on a
// copy shares it, and its check. Without a copy (none asked for, no room,
// or it could not be made) the file itself is read, as without copies.
bool check_served_file(ServedFile* file, const RequiredSigners* signers, std::string* error,
                       SealedCopies* copies = nullptr);

// Whether the file still is what check_served_file saw (same identity,
// size and time), judged from the status of its open descriptor.
bool still_as_checked(const ServedFile& file, int fd);

// A driver package and at least one file; the names (1 to 31 characters
// for files, 80 for the driver package, which the client never uses; no
// control characters), check_served_file for every file of the plan
// (driver packages included) held to signers, then the conversation
// sizes, the files copied into copies unless null. On failure, false with
// one line naming the plan and the cause.
bool check_plan(Plan* plan, const RequiredSigners* signers, std::string* error, SealedCopies* copies = nullptr);
