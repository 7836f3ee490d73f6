// The configuration as it travels across an upgrade: exported by the
// running router's own router-config, then checked by the router-config of
// the new system package, before anything is written.
#pragma once

#include <string>
#include <vector>

namespace upgrade {

// The exported script and what stands against it.
struct ConfigurationCheck {
    // The script (scratch/autorun.scr, mode 0600: it holds the host key).
    std::string script;
    // Each store entry the export could not carry, and each reason the new
    // version refuses the script; empty when it takes all of it.
    std::vector<std::string> refusals;
};

// Exports the store of the router below root, host key included, with
// root/sbin/router-config (its store and defaults below root), installs
// system_package (already checked) into scratch/new-system and runs
// "sbin/router-config verify" of it on the script; new-system is removed
// again. False with why when a program cannot be run or the package
// cannot be unpacked.
bool check_configuration(std::string const& root, std::string const& system_package, std::string const& scratch,
                         ConfigurationCheck& check, std::string& why);

}  // namespace upgrade
