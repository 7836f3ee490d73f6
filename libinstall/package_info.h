// What the installer knows of a package: its metadata, read from a
// package (.opk) file.
#pragma once

#include <string>
#include <vector>

// One dependency: the name of the package depended upon.
struct PackageDep {
    std::string name;
};

// One package's metadata.
class PackageInfo {
public:
    virtual ~PackageInfo() = default;

    std::string name;
    std::string version;
    std::string description;
    std::vector<PackageDep> dependencies;

    // "name-version"; the file's own name when the file could not be read.
    std::string getFullName() const;
    // True when other's name stands among this package's dependencies.
    // (Named requiresPackage: "requires" is a keyword of the language.)
    bool requiresPackage(PackageInfo const& other) const;

protected:
    // Set by readers that failed, so that getFullName can name the file.
    std::string unread_name_;
};

// A package together with the file it was read from.
class PackageFile : public PackageInfo {
public:
    ~PackageFile() override = default;

    std::string path;

    // Reads and verifies the whole file (metadata, every header, the
    // digest); true for a valid package, with every field set. On failure
    // the metadata fields are empty, getFullName gives the file's name and
    // readError says why.
    bool readFrom(std::string const& file_path);
    // Why the last readFrom failed.
    std::string const& readError() const { return read_error_; }

private:
    std::string read_error_;
};
