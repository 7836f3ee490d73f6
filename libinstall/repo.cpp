// Placeholder until this piece is implemented; replaced by its owner.
#include "libinstall/repo.h"
Repo& Repo::getRepo() { static Repo repo; return repo; }
bool Repo::init(bool) { return false; }
bool Repo::installFrom(std::istream&, unsigned int, std::map<std::string, bool>&) { return false; }
void Repo::sortPackages(std::list<PackageInfo*>&, bool, bool) {}
