/*
 * Builds the list of installable packages from a directory and keeps the selection marks
 * consistent while the operator edits them. load_directory fills and orders items, the selection
 * methods change only the marks, and export_selection hands the marked packages to Repo for
 * sorting. Dependencies are matched to items by name through find. The menu owns the packages, so
 * exported pointers must not outlive it.
 */
#include "packages/package_menu.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console/text_layout.h"
#include "libinstall/repo.h"

namespace {

// Names moved to the front of the list, each to its own table position.
const char* const package_order[] = {"system", "ppp", "dhcp"};

// The minimum selection.
const char* const minimum_package = "system";

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// True for a name that ends in ".opk" exactly (".opk" alone counts).
bool is_package_file_name(const char* name) {
    // The length test keeps the comparison from starting before the name: "a.opk" has 5 characters
    // and is compared from index 1.
    size_t length = std::strlen(name);
    return length >= 4 && std::strcmp(name + length - 4, ".opk") == 0;
}

void report_no_packages() { std::printf("FATAL ERROR: No packages found\n"); }

}  // namespace

PackageMenu::~PackageMenu() {
    for (SelectablePackage* package : items) delete package;
}

bool PackageMenu::load_directory(const char* dir) {
    DirHandle handle(opendir(dir));
    if (!handle) {
        report_no_packages();
        return false;
    }
    while (dirent* entry = readdir(handle.get())) {
        if (!is_package_file_name(entry->d_name)) continue;
        auto* package = new SelectablePackage;
        // Listed before it is read, so that the destructor also frees a package that turns out
        // bad.
        items.push_back(package);
        if (!package->readFrom(std::string(dir) + "/" + entry->d_name)) {
            std::printf("FATAL ERROR: Bad package %s\n", console_text(package->getFullName()).c_str());
            return false;
        }
    }
    handle.reset();
    if (items.empty()) {
        report_no_packages();
        return false;
    }
    // Stable, so packages of equal name keep the order in which the directory gave them.
    std::stable_sort(items.begin(), items.end(),
                     [](const SelectablePackage* a, const SelectablePackage* b) { return a->name < b->name; });
    for (size_t k = 0; k < std::size(package_order); ++k) {
        int found = find(package_order[k]);
        if (found < 0) continue;
        SelectablePackage* package = items[found];
        items.erase(items.begin() + found);
        // The position is limited to the list's end: with only "system" and "dhcp", one item is
        // left after the erase, so "dhcp" goes to 1 instead of 2.
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(k, items.size())), package);
    }
    return true;
}

int PackageMenu::find(const std::string& name) const {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i]->name == name) return static_cast<int>(i);
    }
    return -1;
}

void PackageMenu::select_all() {
    for (SelectablePackage* package : items) package->selected = true;
}

// Overwrites every mark without following dependencies; if the list has no "system", nothing stays
// selected.
void PackageMenu::select_minimum() {
    for (SelectablePackage* package : items) package->selected = package->name == minimum_package;
}

void PackageMenu::toggle(uint32_t i) {
    if (i >= items.size()) return;
    SelectablePackage* package = items[i];
    if (package->selected) {
        if (package->name == minimum_package) return;
        package->selected = false;
        // Clears the marks directly instead of calling toggle, so the change does not spread to
        // packages that require those cleared here.
        for (SelectablePackage* other : items) {
            if (other->requiresPackage(*package)) other->selected = false;
        }
        return;
    }
    // Marked before its dependencies are visited, so that cycles end.
    package->selected = true;
    for (const PackageDep& dep : package->dependencies) {
        int found = find(dep.name);
        // A dependency that is not in the list is passed over. The test for the mark matters too:
        // toggling a selected dependency would deselect it.
        if (found >= 0 && !items[found]->selected) toggle(static_cast<uint32_t>(found));
    }
}

void PackageMenu::export_selection(std::list<PackageFile*>& out) {
    std::list<PackageInfo*> chosen;
    for (SelectablePackage* package : items) {
        if (package->selected) chosen.push_back(package);
    }
    Repo::getRepo().sortPackages(chosen, false, true);
    // Drops the caller's earlier entries without deleting the packages they point to.
    out.clear();
    // sortPackages keeps the objects it was given, all of them ours.
    for (PackageInfo* package : chosen) out.push_back(static_cast<PackageFile*>(package));
}
