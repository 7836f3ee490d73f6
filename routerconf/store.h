// The configuration store: one file per key, its value as text with a line
// end (a list key one item a line; the ssh host key as its bytes, in the
// store's "ssh/" directory); a key missing there takes its default, a file
// of the defaults directory. Every change is written aside, fsynced and
// renamed; a change of several keys swaps in a whole changed copy.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "routerconf/consistency.h"

namespace routerconf {

// For each key changed, its new value, or nothing to unset it.
using Change = std::map<std::string, std::optional<std::string>>;

class Store {
public:
    Store(std::string dir, std::string defaults) : dir_(std::move(dir)), defaults_(std::move(defaults)) {}

    std::string const& dir() const { return dir_; }

    // The value of key: the store's, else the default's; without the
    // file's final line end. False when it has neither, or key could leave
    // the store (see storable_key); why says which.
    bool get(std::string const& key, std::string& value, std::string& why) const;

    // Every key that has a value in the store or the defaults (files at
    // the top of either, not hidden), sorted.
    std::vector<std::string> keys() const;

    // Every key of keys() with its value.
    Config config() const;

    // What the store itself holds (no defaults), the ssh host key among
    // it, for export.
    Config stored() const;

    // config() as it would be after change.
    Config config_after(Change const& change) const;

    // Makes change, all or nothing, under a lock on the store's parent
    // directory: one key is written aside and renamed; several keys are
    // written into a copy of the store beside it, which is fsynced and
    // exchanged with the store in one rename. After a power cut the store
    // is the old one or the new one. When given, precondition runs under
    // the lock first (the checks against the store as it is then) and
    // stops the change by returning false. False with why, the store
    // unchanged.
    bool apply(Change const& change, std::string& why,
               std::function<bool(std::string& why)> const& precondition = {}) const;

private:
    std::string dir_;
    std::string defaults_;
};

}  // namespace routerconf
