// The package repository of a process: installs package streams below the
// current root directory and orders packages by their dependencies.
#pragma once

#include <istream>
#include <list>
#include <map>
#include <string>

#include "libinstall/package_info.h"

class Repo {
public:
    // The process's repository.
    static Repo& getRepo();

    // Prepares the repository: into_running_system is true for a package
    // installed into the running installation environment, false for a
    // new system's root. True when ready.
    bool init(bool into_running_system);
    // Reads one package from in up to its end and installs it below "/"
    // (the current root directory), verifying the digest before any file
    // is moved into place; on failure nothing in the target changes and one
    // line on standard error names the package. True when installed.
    bool installFrom(std::istream& in, unsigned int flags, std::map<std::string, bool>& installed);
    // Reorders the list so that each package follows the packages of the
    // list it depends on (directly or not), otherwise keeping the order.
    void sortPackages(std::list<PackageInfo*>& packages, bool reverse, bool keep_order);

private:
    Repo() = default;
    bool into_running_system_ = false;
};
