/*
 * Installs package streams below "/" through install_package and puts package lists into
 * dependency order. One object serves the whole process; init sets whether later installs are
 * recorded, so it has to run before installFrom. Ordering uses none of that state: it works out
 * which packages reach which, then places them one dependency group at a time.
 */
#include "libinstall/repo.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "libinstall/package_install.h"

Repo& Repo::getRepo() {
    static Repo repo;
    return repo;
}

bool Repo::init(bool into_running_system) {
    into_running_system_ = into_running_system;
    struct stat st;
    return ::stat("/", &st) == 0 && S_ISDIR(st.st_mode);
}

bool Repo::installFrom(std::istream& in, unsigned int flags, std::map<std::string, bool>& installed) {
    libinstall::InstallOptions options;
    options.root = "/";
    options.replace = (flags & kReplaceFiles) != 0;
    if (flags & kKeepStore) options.keep_existing_below = "orba/store";
    options.record = !into_running_system_;
    PackageInfo info;
    bool ok = libinstall::install_package(in, options, &info);
    // With an empty name there is no key to file the result under, so the map stays as it was and
    // the caller has just the return value.
    if (!info.name.empty()) installed[info.name] = ok;
    return ok;
}

void Repo::sortPackages(std::list<PackageInfo*>& packages, bool reverse, bool keep_order) {
    std::vector<PackageInfo*> items(packages.begin(), packages.end());
    std::size_t n = items.size();
    // reach[i][j]: package i depends on package j, directly or through others of the list.
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) reach[i][j] = i != j && items[i]->requiresPackage(*items[j]);
    }
    // Transitive closure. k must be the outermost loop: with a needing b and b needing c, the pass
    // for k = b sets reach[a][c], which later passes build on.
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!reach[i][k]) continue;
            for (std::size_t j = 0; j < n; ++j) {
                if (reach[k][j]) reach[i][j] = true;
            }
        }
    }
    auto same_cycle = [&](std::size_t i, std::size_t j) { return i == j || (reach[i][j] && reach[j][i]); };
    // Sort key of the first pick among ready packages.
    auto before = [&](std::size_t a, std::size_t b) {
        return keep_order ? a < b : items[a]->name < items[b]->name || (items[a]->name == items[b]->name && a < b);
    };

    std::vector<bool> placed(n);
    std::vector<PackageInfo*> order;
    while (order.size() < n) {
        std::size_t best = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (placed[i]) continue;
            // Reach is transitive, so i's dependencies outside its cycle are its whole cycle's.
            bool ready = true;
            for (std::size_t j = 0; j < n && ready; ++j) {
                // Members of i's own cycle do not hold it back; otherwise a cycle would never
                // become ready and the outer loop would not end.
                if (!placed[j] && reach[i][j] && !same_cycle(i, j)) ready = false;
            }
            if (ready && (best == n || before(i, best))) best = i;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!placed[i] && same_cycle(best, i)) {
                placed[i] = true;
                order.push_back(items[i]);
            }
        }
    }
    if (reverse) std::reverse(order.begin(), order.end());
    packages.assign(order.begin(), order.end());
}
