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
    // installFrom flag: files already at a member's path are replaced
    // (without it they refuse the package). Directories are never replaced.
    static constexpr unsigned int kReplaceFiles = 1;
    // installFrom flag: a file already below orba/store (the configuration
    // store an earlier installation kept) stays; the package's copy is not
    // installed over it, though its record still lists it.
    static constexpr unsigned int kKeepStore = 2;

    // The process's repository.
    static Repo& getRepo();

    // Prepares the repository: into_running_system is true for a package
    // installed into the running installation environment, false for a
    // new system's root. Packages of a new system's root are recorded in its
    // package database (var/pdb/<name>/); the running environment lives in
    // memory only and keeps no record. True when "/" is a directory.
    bool init(bool into_running_system);
    // Reads one package from in up to its end and installs it below "/"
    // (the current root directory), verifying the digest before any file
    // is moved into place; on failure nothing in the target changes and one
    // line on standard error names the package. True when installed; then
    // installed[name] is set to true (false when the package was read but
    // not installed).
    bool installFrom(std::istream& in, unsigned int flags, std::map<std::string, bool>& installed);
    // Reorders the list so that each package follows the packages of the
    // list it depends on (directly or not), otherwise keeping the order:
    // the next package is always the first one (by given order when
    // keep_order, by name otherwise) whose dependencies are all placed.
    // Members of a dependency cycle stay together in their given order.
    // reverse turns the result round (dependents before their dependencies,
    // the order for removal).
    void sortPackages(std::list<PackageInfo*>& packages, bool reverse, bool keep_order);

private:
    Repo() = default;
    bool into_running_system_ = false;
};
