// Placeholder until this piece is implemented; replaced by its owner.
#include "libinstall/package_info.h"
std::string PackageInfo::getFullName() const { return name; }
bool PackageInfo::requiresPackage(PackageInfo const&) const { return false; }
bool PackageFile::readFrom(std::string const&) { return false; }
