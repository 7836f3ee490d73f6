/*
 * Reads each offered file once and collects objections instead of stopping at the first, so that
 * one run reports them together. Two maps keyed by package name carry the work: by_name pairs
 * installed with offered versions and becomes the change list, while file_of remembers which file
 * supplied a name and answers whether the set is complete. Dependencies are looked up after the
 * reading loop, because a package may depend on one that is read later.
 */
#include "upgrade/package_set.h"

#include <algorithm>
#include <list>
#include <map>

#include "libinstall/repo.h"
#include "upgrade/version_order.h"

namespace upgrade {

SetCheck check_package_set(std::vector<std::string> const& files, std::vector<PackageInfo> const& installed,
                           bool allow_downgrade) {
    SetCheck check;
    std::map<std::string, VersionChange> by_name;
    // Starting from the installed records keeps a package that the new set drops in the change
    // list, with offered left empty.
    for (PackageInfo const& info : installed) by_name[info.name] = {info.name, info.version, {}};
    std::map<std::string, std::string> file_of;
    for (std::string const& file : files) {
        PackageFile package;
        if (!package.readFrom(file)) {
            check.refusals.push_back(file + ": " + package.readError());
            continue;
        }
        if (auto [at, fresh] = file_of.emplace(package.name, file); !fresh) {
            check.refusals.push_back(file + ": package " + package.name + " is also " + at->second);
            continue;
        }
        VersionChange& change = by_name[package.name];
        change.name = package.name;
        change.offered = package.version;
        // A package new to the system has nothing to compare with, and an equal version passes.
        // With 1.10 installed, 1.9 compares negative and is refused.
        if (!change.installed.empty() && !allow_downgrade && compare_versions(package.version, change.installed) < 0) {
            check.refusals.push_back(file + ": " + package.name + " " + package.version + " is older than the installed " +
                                     change.installed + " (--allow-downgrade installs it)");
        }
        check.packages.push_back(std::move(package));
    }
    if (!file_of.count("system")) check.refusals.push_back("the set has no system package");
    for (PackageFile const& package : check.packages) {
        for (PackageDep const& dep : package.dependencies) {
            if (!file_of.count(dep.name)) {
                check.refusals.push_back(package.path + ": " + package.name + " depends on " + dep.name +
                                         ", which the set does not hold");
            }
        }
    }
    std::list<PackageInfo*> order;
    for (PackageFile& package : check.packages) order.push_back(&package);
    Repo::getRepo().sortPackages(order, false, false);
    std::vector<PackageFile> sorted;
    // The cast holds because the pointers were made from PackageFile objects above; check.packages
    // must not grow or shrink until they are moved out.
    for (PackageInfo* info : order) sorted.push_back(std::move(*static_cast<PackageFile*>(info)));
    check.packages = std::move(sorted);
    for (auto& [name, change] : by_name) check.changes.push_back(std::move(change));
    return check;
}

}  // namespace upgrade
