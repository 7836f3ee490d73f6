// The installer's package list: packages read from a directory, their
// display order, the selection marks and rules, and the full-screen menu
// in which the operator edits them.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "libinstall/package_info.h"

// A package file with a selection mark.
class SelectablePackage : public PackageFile {
public:
    ~SelectablePackage() override = default;
    bool selected = false;
};

// Owns its packages.
class PackageMenu {
public:
    PackageMenu() = default;
    PackageMenu(const PackageMenu&) = delete;
    PackageMenu& operator=(const PackageMenu&) = delete;
    ~PackageMenu();

    std::vector<SelectablePackage*> items;
    uint32_t cursor = 0;
    uint32_t rows_per_column = 0;

    // Reads every ".opk" file of dir, sorts by name and moves "system",
    // "ppp", "dhcp" to the front. True when at least one package was read
    // and every one was valid; else its FATAL ERROR line.
    bool load_directory(const char* dir);
    // Index of the first item with exactly this name, or -1.
    int find(const std::string& name) const;
    // Selects every item.
    void select_all();
    // Selects "system" alone.
    void select_minimum();
    // Selects item i with its dependencies (recursively), or deselects it
    // and, in one pass, the items that require it; "system" stays selected.
    void toggle(uint32_t i);
    // The selected items in installation order (borrowed pointers).
    void export_selection(std::list<PackageFile*>& out);

    // The full-screen menu; true to install (i), false to cancel (q or end
    // of input).
    bool run();
    // Draws item i at its place (reversed when highlighted).
    void draw_item(uint32_t i);
    // Draws every item.
    void draw_all();
    // Draws the dependency line and the description of the highlighted item.
    void show_details();
    void move_up();
    void move_down();
    void move_left();
    void move_right();
};
