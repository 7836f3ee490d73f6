// What the server sends one router: its plan, and the set of plans of a
// plan directory (or the one plan of the command line).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/net_packet.h"
#include "libinstall/digest.h"

struct RequiredSigners;
class SealedCopies;
class SealedCopy;

using HardwareAddress = std::array<uint8_t, NET_ADDRESS_SIZE>;

// One file the server sends: its path, the name announced for it, and what
// the checks before serving found: the size and digest of the bytes that
// were checked (only those are served), and the identity the file had;
// with a sealed copy of those bytes, the copy is served instead of the file.
struct ServedFile {
    std::string path;
    std::string name;
    bool package = false;  // installed by the client (not a ".scr" file)
    uint64_t size = 0;
    libinstall::Sha256Digest digest{};
    dev_t device = 0;
    ino_t inode = 0;
    int64_t modified_ns = 0;
    std::shared_ptr<const SealedCopy> sealed{};  // null: served from disk
};

// The driver package for one kernel release ("*": any other release).
struct DriverChoice {
    std::string release;
    ServedFile file;
};

// One router's plan.
struct Plan {
    std::string source;                 // the plan file, or "command line"
    bool keep = false;
    std::vector<DriverChoice> drivers;
    std::vector<ServedFile> files;      // in serving order

    // The driver package for a kernel release: its own entry, else "*",
    // else null.
    const ServedFile* drivers_for(const std::string& release) const;
    // Bytes of all files.
    uint64_t total_bytes() const;
};

// Reads the lines of a plan (text of the file named label): directives
// "keep yes|no", "drivers RELEASE FILE", "file PATH", blank lines and '#'
// comments; relative paths are taken from directory. Fills paths and names
// only. On a bad line, false with "LABEL:LINE: what" in error.
bool parse_plan(const std::string& text, const std::string& directory, const std::string& label, Plan* plan,
                std::string* error);

// The plan of "-d DRIVERS [-k] FILE...".
Plan command_line_plan(const std::string& drivers, const std::vector<std::string>& files, bool keep);

// The router of a plan file name "52-54-00-12-34-56.plan"; false for any
// other name. lower_case says whether the digits are all lower case (only
// such a name is a plan; another names the router it was meant for).
bool plan_file_router(const std::string& name, HardwareAddress* router, bool* lower_case);

// All plans the server holds. A router without a plan of its own gets the
// default; a router whose plan was refused gets nothing.
struct PlanSet {
    std::shared_ptr<const Plan> fallback;
    std::map<HardwareAddress, std::shared_ptr<const Plan>> routers;
    std::map<HardwareAddress, std::string> refused;  // router -> why
    bool fallback_refused = false;

    // The plan for router, or null (then why says so).
    std::shared_ptr<const Plan> plan_for(const HardwareAddress& router, std::string* why) const;
};

// Reads and checks every plan of directory, its packages held to signers
// (none when null). Each plan that cannot be read (not a regular file, a
// router's name not in lower case) or fails its checks gives a line in
// errors and is refused: its router gets nothing, never default.plan.
// Files are copied into copies (none when null), shared by all the plans.
// False when the directory cannot be read.
bool load_plan_directory(const std::string& directory, const RequiredSigners* signers, PlanSet* plans,
                         std::vector<std::string>* errors, SealedCopies* copies = nullptr);
