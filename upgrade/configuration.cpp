/*
 * Tests whether the configuration survives the upgrade by running two programs in turn. The
 * router's own router-config exports the store into a script, then the one unpacked from the new
 * package verifies that script. Objections from both runs gather in one list, while a run that
 * could not be judged ends the check with a cause.
 */
#include "upgrade/configuration.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libinstall/package_install.h"
#include "upgrade/captured_run.h"

namespace upgrade {

namespace {

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

bool exited(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The lines of text that are not empty.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

bool check_configuration(std::string const& root, std::string const& system_package, std::string const& scratch,
                         ConfigurationCheck& check, std::string& why) {
    check = {};
    check.script = scratch + "/autorun.scr";
    ::setenv("ROUTER_STORE", (root + "/orba/store").c_str(), 1);
    ::setenv("ROUTER_DEFAULTS", (root + "/etc/router/defaults").c_str(), 1);
    std::vector<std::string> exporter{root + "/sbin/router-config", "export", "--host-key", check.script};
    std::string text;
    int status = run_captured(exporter, scratch, text);
    // Status 1 with text is a verdict, not a breakdown: the check goes on to the new version, so
    // the user gets both sets of objections at once. Status 1 without text counts as a failed
    // export.
    if (exited(status, 1) && !text.empty()) {
        // Entries it could not write into a script: they would be lost.
        check.refusals = lines_of(text);
    } else if (!exited(status, 0)) {
        return fail(why, "the configuration cannot be exported: " + run_failure(exporter, status, text));
    }

    std::string unpacked = scratch + "/new-system";
    std::error_code ignored;
    std::filesystem::create_directories(unpacked, ignored);
    std::ifstream in(system_package, std::ios::binary);
    libinstall::InstallOptions options;
    options.root = unpacked;
    options.record = false;
    options.source = system_package;
    // A package file that cannot be opened and one that fails to install share this exit, which
    // also clears what was already unpacked.
    if (!in || !libinstall::install_package(in, options, nullptr)) {
        std::filesystem::remove_all(unpacked, ignored);
        return fail(why, system_package + ": the new system cannot be unpacked to check the configuration");
    }
    std::vector<std::string> verifier{unpacked + "/sbin/router-config", "verify", check.script};
    status = run_captured(verifier, scratch, text);
    // Removed before the status is judged, so that each path below leaves the scratch directory
    // without the unpacked system.
    std::filesystem::remove_all(unpacked, ignored);
    if (exited(status, 1)) {
        for (std::string line : lines_of(text)) {
            // Cuts the temporary directory from the message: a line starting
            // "/run/router-upgrade.Ab12Cd/autorun.scr" then starts "autorun.scr".
            if (line.rfind(check.script, 0) == 0) line.replace(0, check.script.size(), "autorun.scr");
            check.refusals.push_back("the new version refuses the configuration: " + line);
        }
        return true;
    }
    if (!exited(status, 0)) return fail(why, "the new version cannot check the configuration: " + run_failure(verifier, status, text));
    return true;
}

}  // namespace upgrade
