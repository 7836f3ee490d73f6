// The package menu's drawing and keys, on the 80 x 25 text console.
#include <algorithm>
#include <cstdio>
#include <string>

#include "console/terminal.h"
#include "console/text_layout.h"
#include "packages/package_menu.h"

namespace {

const char* const heading = "Welcome to Quorvale Router Software installation\n";
const char* const help_text =
    "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. "
    "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to cancel and reboot.";

constexpr int first_item_row = 7;
constexpr uint32_t max_rows = 14;  // rows 7 to 20
constexpr uint32_t columns = 3;
constexpr int column_width = 26;
// The first column starts at the screen's first position and the second at
// position 26, so the widest item text " [X] name " keeps to 25 characters.
constexpr int max_name_length = column_width - 1 - 7;
constexpr int dependency_row = 21;
constexpr int description_rows = 2;  // rows 22 and 23, erased before each draw
constexpr int screen_width = 80;
constexpr int last_row = 25;

// The words of text that fit into max_lines lines of the wrapping printer,
// each cut to 77 characters so that with its blank it fits a line alone.
// Control characters count as blanks: a description could otherwise move
// the cursor or send its own escape sequences to the console.
std::string fit_description(const std::string& description, int max_lines) {
    constexpr size_t line_limit = 78;
    constexpr size_t max_word = line_limit - 1;
    std::string text = console_text(description);
    std::string fitted;
    size_t line_length = 0;
    int lines = 1;
    size_t pos = 0;
    for (;;) {
        pos = text.find_first_not_of(" \n", pos);
        if (pos == std::string::npos) break;
        size_t end = text.find_first_of(" \n", pos);
        if (end == std::string::npos) end = text.size();
        size_t word = std::min(end - pos, max_word);
        if (line_length + word + 1 > line_limit) {
            if (++lines > max_lines) break;
            line_length = 0;
        }
        if (!fitted.empty()) fitted += ' ';
        fitted.append(text, pos, word);
        line_length += word + 1;
        pos = end;
    }
    return fitted;
}

// Decoded keys beyond the characters themselves.
enum : int {
    end_of_input = -1,
    ignored_sequence = 256,
    arrow_up,
    arrow_down,
    arrow_right,
    arrow_left,
};

// Flushes the screen and reads the next key, decoding the arrows (escape,
// "[", A to D). An escape not followed by "[" is dropped and the character
// after it taken on its own; escape, "[" and any other character are
// dropped as a whole.
int read_menu_key() {
    std::fflush(stdout);
    int c = read_key();
    while (c == 27) {
        c = read_key();
        if (c != '[') continue;
        switch (read_key()) {
            case 'A': return arrow_up;
            case 'B': return arrow_down;
            case 'C': return arrow_right;
            case 'D': return arrow_left;
            case end_of_input: return end_of_input;
            default: return ignored_sequence;
        }
    }
    return c;
}

// Beyond 42 items the list is shown in pages of three full columns, the
// page that holds the highlight; the page of item i.
uint32_t page_of(const PackageMenu& menu, uint32_t i) {
    uint32_t page_size = menu.rows_per_column * columns;
    return page_size == 0 ? 0 : i / page_size;
}

}  // namespace

bool PackageMenu::run() {
    if (items.empty()) return false;
    uint32_t count = static_cast<uint32_t>(items.size());
    rows_per_column = std::min((count + columns - 1) / columns, max_rows);

    Terminal terminal;
    terminal.enter_raw_mode();
    clear_screen();
    set_cursor_hidden(true);
    set_attributes(ATTR_BOLD);
    print_lines(heading, true);
    set_attributes(0);
    print_wrapped(help_text, false);
    draw_all();
    select_minimum();
    draw_all();
    show_details();

    int key;
    while ((key = read_menu_key()) != end_of_input) {
        switch (key) {
            case 'p': case 'P': case arrow_up: move_up(); break;
            case 'n': case 'N': case arrow_down: move_down(); break;
            case arrow_right: move_right(); break;
            case arrow_left: move_left(); break;
            case 'a': case 'A': select_all(); draw_all(); break;
            case 'm': case 'M': select_minimum(); draw_all(); break;
            case ' ': toggle(cursor); draw_all(); break;
            default: break;
        }
        if (key == 'i' || key == 'I' || key == 'q' || key == 'Q') break;
    }
    move_cursor(0, last_row);
    // The terminal's destructor restores it, after this move.
    return key == 'i' || key == 'I';
}

void PackageMenu::draw_item(uint32_t i) {
    // Placed by run; nothing to draw before.
    if (rows_per_column == 0 || i >= items.size() || page_of(*this, i) != page_of(*this, cursor)) return;
    uint32_t place = i % (rows_per_column * columns);
    move_cursor(column_width * static_cast<int>(place / rows_per_column),
                first_item_row + static_cast<int>(place % rows_per_column));
    const SelectablePackage* package = items[i];
    std::fputc(' ', stdout);
    if (i == cursor) set_attributes(ATTR_REVERSE);
    std::printf(" [%c] %.*s ", package->selected ? 'X' : ' ', max_name_length, console_text(package->name).c_str());
    if (i == cursor) set_attributes(0);
}

void PackageMenu::draw_all() {
    for (uint32_t i = 0; i < items.size(); ++i) draw_item(i);
}

void PackageMenu::show_details() {
    if (cursor >= items.size()) return;
    for (int row = dependency_row; row <= dependency_row + description_rows; ++row) {
        move_cursor(0, row);
        erase_line();
    }
    move_cursor(0, dependency_row);
    const SelectablePackage* package = items[cursor];
    std::string line = package->name + " (depends on ";
    if (package->dependencies.empty()) line += "nothing";
    for (size_t k = 0; k < package->dependencies.size(); ++k) {
        if (k > 0) line += ", ";
        line += package->dependencies[k].name;
    }
    line += "):";
    std::printf("%.*s\n", screen_width, console_text(line).c_str());
    print_wrapped(fit_description(package->description, description_rows).c_str(), false);
}

namespace {

// Moves the highlight of menu to index next: redraws the two items, or the
// whole list when the highlight changes page, and the details.
void move_highlight(PackageMenu& menu, uint32_t next) {
    uint32_t previous = menu.cursor;
    menu.cursor = next;
    if (page_of(menu, previous) != page_of(menu, next)) {
        for (uint32_t row = 0; row < menu.rows_per_column; ++row) {
            move_cursor(0, first_item_row + static_cast<int>(row));
            erase_line();
        }
        menu.draw_all();
    } else {
        menu.draw_item(previous);
        menu.draw_item(next);
    }
    menu.show_details();
}

}  // namespace

void PackageMenu::move_up() {
    if (cursor > 0) move_highlight(*this, cursor - 1);
}

void PackageMenu::move_down() {
    if (cursor + 1 < items.size()) move_highlight(*this, cursor + 1);
}

void PackageMenu::move_right() {
    if (cursor + rows_per_column < items.size()) move_highlight(*this, cursor + rows_per_column);
}

void PackageMenu::move_left() {
    if (cursor >= rows_per_column) move_highlight(*this, cursor - rows_per_column);
}
