// Placeholder until this piece is implemented; replaced by its owner.
#include "packages/package_menu.h"
bool PackageMenu::run() { return false; }
void PackageMenu::draw_item(uint32_t) {}
void PackageMenu::draw_all() {}
void PackageMenu::show_details() {}
void PackageMenu::move_up() {}
void PackageMenu::move_down() {}
void PackageMenu::move_left() {}
void PackageMenu::move_right() {}
