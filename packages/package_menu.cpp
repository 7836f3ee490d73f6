// Placeholder until this piece is implemented; replaced by its owner.
#include "packages/package_menu.h"
PackageMenu::~PackageMenu() { for (auto* p : items) delete p; }
bool PackageMenu::load_directory(const char*) { return false; }
int PackageMenu::find(const std::string&) const { return -1; }
void PackageMenu::select_all() {}
void PackageMenu::select_minimum() {}
void PackageMenu::toggle(uint32_t) {}
void PackageMenu::export_selection(std::list<PackageFile*>&) {}
