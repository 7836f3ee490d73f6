// The package menu driven on a pseudo-terminal: the bytes it writes for the
// opening screen, each key, and the redraws.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "packages/package_menu.h"

namespace {

// Checks the menu byte for byte: helpers build the exact escape sequences and text a screen should
// consist of, and the menu's real output is compared with them. The menu runs in a forked child on
// a pseudo-terminal, or on pipes for the end of input, while the parent types keys and collects
// the output. The child reports its answer and the terminal's mode through its exit status. Since
// the child works on a copy of the memory, the parent's menu keeps its state and can be run again.
// Expected strings are joined in drawing order: opening, one redraw for each effective key,
// ending.
const std::string esc = "\x1b";

// The sequence takes the row before the column, the reverse of the arguments: move_to(26, 7) gives
// escape, then [7;26H. Column 0 is sent as 0, which terminals take as the first column.
std::string move_to(int column, int row) {
    return esc + "[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// One item as drawn at (column, row).
std::string item(int column, int row, bool selected, const std::string& name, bool highlighted) {
    // The first blank is written before the highlight starts, so it stays in normal video. A
    // highlighted, selected "system" at (0, 7) is the move, a blank, reset and reverse video, "
    // [X] system ", and a reset.
    std::string text = move_to(column, row) + " ";
    if (highlighted) text += esc + "[m" + esc + "[7m";
    text += std::string(" [") + (selected ? "X" : " ") + "] " + name + " ";
    if (highlighted) text += esc + "[m";
    return text;
}

// The details area: rows 21 to 23 erased, the dependency line, the lines of
// the description.
std::string details(const std::string& dependency_line, const std::vector<std::string>& lines) {
    std::string text;
    // Erasing whole rows first keeps the tail of a longer earlier description from showing behind
    // a shorter one.
    for (int row = 21; row <= 23; ++row) text += move_to(0, row) + esc + "[2K";
    text += move_to(0, 21) + dependency_line + "\n";
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Clears the screen, homes and hides the cursor and turns on bold for the title. The title has 48
// characters, so the 16 blanks before it centre it on 80 columns.
const std::string heading_and_help =
    esc + "[2J" + esc + "[H" + esc + "[?25l" + esc + "[m" + esc + "[1m" + std::string(16, ' ') +
    "Welcome to Quorvale Router Software installation\n" + std::string(40, ' ') + "\n" + esc + "[m" +
    "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. \n"
    "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to \n"
    "cancel and reboot. \n";

// Leaves the cursor below the details area, which ends at row 23, and makes it visible again after
// the opening screen hid it.
const std::string ending = move_to(0, 25) + esc + "[?25h";

struct Made {
    std::string name;
    std::vector<std::string> depends;
    std::string description;
    bool selected = false;
};

// Appends in the given order, so an index into the list passed in is also the index in menu.items.
// The packages come from new and their pointers are left with the menu's list.
void fill(PackageMenu& menu, const std::vector<Made>& packages) {
    for (const Made& made : packages) {
        auto* package = new SelectablePackage;
        package->name = made.name;
        for (const std::string& dep : made.depends) package->dependencies.push_back({dep});
        package->description = made.description;
        package->selected = made.selected;
        menu.items.push_back(package);
    }
}

struct MenuRun {
    std::string output;
    // Stays -1 when the pseudo-terminal could not be opened or the child did not exit normally, so
    // a crash matches neither answer.
    int result = -1;         // 1 install, 0 cancel
    bool line_mode = false;  // the terminal was back in line mode afterwards
};

// Reads from fd until `wanted` bytes are in (or, with wanted 0, until the
// other side is gone); gives up after ten seconds without a byte.
void read_from(int fd, std::string& into, size_t wanted) {
    char buffer[4096];
    // The target is the length of everything collected so far, not of this call. One read may
    // bring more than was wanted; the surplus stays in the string and counts towards the next
    // target.
    while (wanted == 0 || into.size() < wanted) {
        pollfd ready = {fd, POLLIN, 0};
        // A hang-up also makes poll return 1, so the end of the other side goes on to the read
        // below. A timeout (0) or an error (-1) is reported as a failure.
        if (poll(&ready, 1, 10000) != 1) {
            ADD_FAILURE() << "no output from the menu";
            return;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A pipe whose writers are gone gives 0 here, while the master of a pseudo-terminal on
        // Linux gives -1 once its slave is closed. Both mean the end.
        if (n <= 0) return;
        into.append(buffer, static_cast<size_t>(n));
    }
}

// Keys typed at once, and the length the whole output must reach before
// the next keys are typed (0 for the last: read until the menu is gone).
struct Step {
    std::string keys;
    size_t output_length;
};

// Runs the menu in a child whose standard input and output are the slave of
// a pseudo-terminal. Types the first keys once the opening screen
// (opening_length bytes) has arrived, since raw mode discards what was
// typed before it, and each further step once the output of the one
// before has arrived: a menu that kept a redraw in its buffer while it
// waits for a key stalls there.
MenuRun run_on_terminal(PackageMenu& menu, size_t opening_length, const std::vector<Step>& steps) {
    MenuRun run;
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty";
        return run;
    }
    // Line mode without echo and without output processing, so that the
    // bytes arrive as written and keys reach the menu only in raw mode.
    termios settings;
    tcgetattr(slave, &settings);
    settings.c_lflag &= ~ECHO;
    settings.c_lflag |= ICANON;
    // With output processing on, the terminal could turn a newline into carriage return and
    // newline, and both the text and the expected lengths would be off.
    settings.c_oflag &= ~OPOST;
    tcsetattr(slave, TCSANOW, &settings);
    // Text still in the stdio buffer would be copied by the fork, and the child would flush it
    // onto the pseudo-terminal in front of the menu's own output.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(master);
        dup2(slave, 0);
        dup2(slave, 1);
        close(slave);
        bool install = menu.run();
        fflush(stdout);
        termios after;
        // Read after the menu has returned, while the slave is still open as standard input, so it
        // shows the mode the menu leaves behind.
        bool line_mode = tcgetattr(0, &after) == 0 && (after.c_lflag & ICANON) != 0;
        // _exit skips the exit handlers and static destructors of the copied test program. Bit 0
        // carries the answer and bit 1 the line mode: installing with line mode restored gives 3,
        // cancelling with it restored gives 2.
        _exit((install ? 1 : 0) | (line_mode ? 2 : 0));
    }
    // An open slave in the parent would keep the terminal alive after the child has gone, and the
    // last read would run into its timeout instead of the end.
    close(slave);
    read_from(master, run.output, opening_length);
    for (const Step& step : steps) {
        if (write(master, step.keys.data(), step.keys.size()) != static_cast<ssize_t>(step.keys.size())) {
            ADD_FAILURE() << "write";
        }
        if (step.output_length != 0) read_from(master, run.output, step.output_length);
    }
    // The output is drained before waiting for the child. The other way round, a child blocked on
    // a full terminal buffer would never exit, and waitpid would never return.
    read_from(master, run.output, 0);
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    if (WIFEXITED(status)) {
        run.result = WEXITSTATUS(status) & 1;
        run.line_mode = (WEXITSTATUS(status) & 2) != 0;
    }
    return run;
}

// Types the whole string in one go once the opening is there; the length 0 leaves the remaining
// output to the final read.
MenuRun run_on_terminal(PackageMenu& menu, size_t opening_length, const std::string& keys) {
    return run_on_terminal(menu, opening_length, std::vector<Step>{{keys, 0}});
}

// Seven items: rows_per_column 3; item i at column 26 * (i / 3), row 7 + i % 3.
class SevenItems : public ::testing::Test {
protected:
    void SetUp() override {
        fill(menu, {{"system", {}, "The base system"},
                    {"ppp", {"system"}, "Dial-up links"},
                    {"x", {"system", "ppp"}, ""},
                    {"d", {}, "Four"},
                    {"e", {}, "Five"},
                    {"f", {}, "Six"},
                    {"g", {}, "Seven"}});
    }

    // Item 5, for example, is in the second column at column 26, on its third row, row 9.
    static int column_of(int i) { return 26 * (i / 3); }
    static int row_of(int i) { return 7 + i % 3; }

    // Every item drawn with the given marks and highlight.
    std::string all(const std::string& marks, int highlighted) const {
        // The string of marks has one character for each of the seven items, X for selected, so
        // "XXX    " marks items 0 to 2.
        std::string text;
        for (int i = 0; i < 7; ++i) {
            text += item(column_of(i), row_of(i), marks[i] == 'X', menu.items[i]->name, i == highlighted);
        }
        return text;
    }

    // The highlight moved from item `from` to item `to`.
    std::string moved(int from, int to, const std::string& marks) const {
        // The order matters for the byte comparison: the old item is drawn plain first, then the
        // new one highlighted, then the details of the new one.
        return item(column_of(from), row_of(from), marks[from] == 'X', menu.items[from]->name, false) +
               item(column_of(to), row_of(to), marks[to] == 'X', menu.items[to]->name, true) +
               details_of(to);
    }

    std::string details_of(int i) const {
        static const char* const lines[] = {
            "system (depends on nothing):", "ppp (depends on system):", "x (depends on system, ppp):",
            "d (depends on nothing):",      "e (depends on nothing):",  "f (depends on nothing):",
            "g (depends on nothing):"};
        const std::string& description = menu.items[i]->description;
        // A blank follows the last word of a description too, while an empty description still
        // gives one empty line.
        return details(lines[i], {description.empty() ? "" : description + " "});
    }

    // The list is drawn twice before the first key: once as the packages were stored, with nothing
    // selected, and once after the minimum selection has marked "system". The details follow once,
    // after the second drawing.
    std::string opening() const { return heading_and_help + all("       ", 0) + all("X      ", 0) + details_of(0); }

    PackageMenu menu;
};

TEST_F(SevenItems, Keys) {
    const std::string none = "X      ";
    struct Case {
        const char* what;
        std::string keys;
        // An empty string says that the keys must produce no output at all, not even a redraw of
        // the same picture.
        std::string drawn;  // after the opening screen, before the ending
        int result;
    };
    // A column holds three rows here, so right and left move by three: 0, 3, 6 and back to 3. From
    // item 4 the target would be 7, one past the last item, and the key is ignored.
    const Case cases[] = {
        {"q cancels", "q", "", 0},
        {"Q cancels", "Q", "", 0},
        {"i installs", "i", "", 1},
        {"I installs", "I", "", 1},
        {"n and down arrow", "n" + esc + "[B", moved(0, 1, none) + moved(1, 2, none), 0},
        {"N from the last row of a column to the top of the next", "NNN",
         moved(0, 1, none) + moved(1, 2, none) + moved(2, 3, none), 0},
        {"p, P and the up arrow", "nnpP" + esc + "[A",
         moved(0, 1, none) + moved(1, 2, none) + moved(2, 1, none) + moved(1, 0, none), 0},
        {"p on the first item and left in the first column draw nothing", "p" + esc + "[Dn" + esc + "[D",
         moved(0, 1, none), 0},
        {"right and left arrows", esc + "[C" + esc + "[C" + esc + "[D",
         moved(0, 3, none) + moved(3, 6, none) + moved(6, 3, none), 0},
        {"right on item 4 does nothing: no item 7", "nnnn" + esc + "[C",
         moved(0, 1, none) + moved(1, 2, none) + moved(2, 3, none) + moved(3, 4, none), 0},
        {"a selects all, m the minimum", "am", all("XXXXXXX", 0) + all(none, 0), 0},
        {"A and M", "AM", all("XXXXXXX", 0) + all(none, 0), 0},
        {"space on the selected system redraws unchanged", " ", all(none, 0), 0},
        {"space selects the item with its dependencies", "nn ", moved(0, 1, none) + moved(1, 2, none) +
                                                                 all("XXX    ", 2), 0},
        {"other keys draw nothing", "xz0\n\t", "", 0},
        {"escape and q cancels", esc + "q", "", 0},
        {"escape, [ and x are dropped as a whole", esc + "[xq", "", 0},
        {"escape, O, A is O and then A", esc + "OA", all("XXXXXXX", 0), 0},
        {"escape, escape, [, B is down", esc + esc + "[B", moved(0, 1, none), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string keys = c.keys;
        // Cancelling cases get a closing q unless they already end in one. Those with q inside
        // their own sequence, such as escape and q, thus prove that this very q was taken as a
        // key.
        if (c.result == 0 && keys.back() != 'q' && keys.back() != 'Q') keys += "q";
        if (c.result == 1 && keys.back() != 'i' && keys.back() != 'I') keys += "i";
        std::string expected = opening() + c.drawn + ending;
        // The same menu serves all the cases: selections and cursor moves happen in the forked
        // child, so each run starts from the untouched list.
        MenuRun run = run_on_terminal(menu, opening().size(), keys);
        EXPECT_EQ(run.output, expected);
        EXPECT_EQ(run.result, c.result);
        EXPECT_TRUE(run.line_mode);
    }
}

TEST_F(SevenItems, EachRedrawReachesTheScreenBeforeTheNextKey) {
    // The lengths given to the steps are totals from the start of the output, so each expected
    // string extends the one before. The ending is left out because it appears only after the last
    // key.
    const std::string after_move = opening() + moved(0, 1, "X      ");
    // The highlight is on item 1 by then, and selecting all redraws the list without moving it.
    const std::string after_all = after_move + all("XXXXXXX", 1);
    MenuRun run = run_on_terminal(menu, opening().size(),
                                  {{"n", after_move.size()}, {"a", after_all.size()}, {"i", 0}});
    EXPECT_EQ(run.output, after_all + ending);
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(run.line_mode);
}

// Items 3 and 6 are marked beforehand. The first drawing still shows them selected; the minimum
// selection then drops them and marks "system" before the second drawing.
TEST_F(SevenItems, OpensWithOnlySystemSelected) {
    menu.items[3]->selected = true;
    menu.items[6]->selected = true;
    std::string expected = heading_and_help + all("   X  X", 0) + all("X      ", 0) + details_of(0) + ending;
    // The ending is written only once q has been typed. Waiting for the full expected length
    // before typing it would stall until the read gives up.
    MenuRun run = run_on_terminal(menu, expected.size() - ending.size(), "q");
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.result, 0);
}

TEST(MenuScreen, OpeningLayouts) {
    struct Case {
        int count;
        std::vector<std::pair<int, int>> places;  // column, row of each item
    };
    std::vector<std::pair<int, int>> forty_two;
    // Three columns of 14 rows fill the screen: item 13 is at (0, 20), item 14 at (26, 7) and item
    // 41 at (52, 20), just above the details area.
    for (int i = 0; i < 42; ++i) forty_two.push_back({26 * (i / 14), 7 + i % 14});
    // The rows in a column are the count divided by three, rounded up: 1 item gives 1 row, 4 give
    // 2, 7 give 3 and 42 give 14. Columns fill from top to bottom, so 4 items leave the third one
    // empty.
    const Case cases[] = {
        {1, {{0, 7}}},
        {4, {{0, 7}, {0, 8}, {26, 7}, {26, 8}}},
        {7, {{0, 7}, {0, 8}, {0, 9}, {26, 7}, {26, 8}, {26, 9}, {52, 7}}},
        {42, forty_two},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        PackageMenu menu;
        std::vector<Made> made = {{"system", {}, ""}};
        for (int i = 1; i < c.count; ++i) made.push_back({"p" + std::to_string(i), {}, ""});
        fill(menu, made);
        std::string before, after;
        for (int i = 0; i < c.count; ++i) {
            auto [column, row] = c.places[i];
            before += item(column, row, false, made[i].name, i == 0);
            after += item(column, row, i == 0, made[i].name, i == 0);
        }
        std::string expected =
            heading_and_help + before + after + details("system (depends on nothing):", {""}) + ending;
        MenuRun run = run_on_terminal(menu, expected.size() - ending.size(), "q");
        EXPECT_EQ(run.output, expected);
    }
}

TEST(MenuScreen, LongNamesAndDescriptionsKeepToTheirArea) {
    PackageMenu menu;
    std::string long_name = "averyveryverylongpackagename";  // 28 characters
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i % 10) + " ";
    fill(menu, {{long_name, {"system", long_name, long_name, long_name}, std::string(100, 'w') + " " + words}});
    // With 18 characters of name an item takes 25 columns: the leading blank, five for the box and
    // its blanks, the name and a closing blank. That keeps it within the 26 between columns.
    std::string shown = long_name.substr(0, 18);
    std::string dependency_line = long_name + " (depends on system, " + long_name + ", " + long_name + ", " + long_name;
    // The name, " (depends on ", "system" and the first repeated name with their commas come to 79
    // characters, so the line ends with a single letter of the next name and has no closing
    // bracket.
    dependency_line.resize(80);
    // A word too long for a line is cut to 77 characters; the other words
    // fill the second line up to 78 characters and the rest is left out.
    std::string second;
    // Each word with its blank is 6 characters, so 13 of them make exactly 78. The cut word above
    // also takes 78 with its blank, and these two lines fill rows 22 and 23.
    for (int i = 0; i < 13; ++i) second += "word" + std::to_string(i % 10) + " ";
    // No package is called "system", so the minimum selection marks nothing and both drawings are
    // the same.
    std::string expected = heading_and_help + item(0, 7, false, shown, true) + item(0, 7, false, shown, true) +
                           details(dependency_line, {std::string(77, 'w') + " ", second}) + ending;
    MenuRun run = run_on_terminal(menu, expected.size() - ending.size(), "q");
    EXPECT_EQ(run.output, expected);
}

TEST(MenuScreen, ControlCharactersOfADescriptionAreShownAsBlanks) {
    struct Case {
        const char* what;
        Made package;
        std::string shown_name;
        bool minimum;  // the opening minimum selection takes it
        std::string dependency_line;
        std::string description;
    };
    // In a description, controls separate words and a run of them leaves one blank; in a name,
    // each control becomes a blank of its own, even at the end. The literals are split after x9b
    // because a hex escape would otherwise take the following 2 as another digit.
    const Case cases[] = {
        {"7-bit controls", {"system", {}, "one\ttwo\x1b[2J three\r\x7f four\x01"}, "system", true,
         "system (depends on nothing):", "one two [2J three four "},
        // 0x9B is the 8-bit CSI; 0x80 to 0x9F are all controls there.
        {"8-bit controls", {"system", {"base\x9b" "2J"}, "one\x9b" "2Jtwo \x80\x9f three \xa0\xe9"}, "system", true,
         "system (depends on base 2J):", "one 2Jtwo three \xa0\xe9 "},
        {"controls in the name", {"sys\x9btem\x1b", {}, ""}, "sys tem ", false, "sys tem  (depends on nothing):", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageMenu menu;
        fill(menu, {c.package});
        std::string expected = heading_and_help + item(0, 7, false, c.shown_name, true) +
                               item(0, 7, c.minimum, c.shown_name, true) + details(c.dependency_line, {c.description}) +
                               ending;
        MenuRun run = run_on_terminal(menu, expected.size() - ending.size(), "q");
        EXPECT_EQ(run.output, expected);
    }
}

TEST(MenuScreen, MoreThanFortyTwoItemsArePaged) {
    PackageMenu menu;
    std::vector<Made> made = {{"system", {}, ""}};
    for (int i = 1; i < 45; ++i) made.push_back({"p" + std::to_string(i), {}, ""});
    fill(menu, made);
    std::string opening = heading_and_help;
    for (int pass = 0; pass < 2; ++pass) {
        // Only the first page of 42 is drawn at the opening; items 42 to 44 do not appear until
        // the cursor gets to them.
        for (int i = 0; i < 42; ++i) {
            opening += item(26 * (i / 14), 7 + i % 14, pass == 1 && i == 0, made[i].name, i == 0);
        }
    }
    opening += details("system (depends on nothing):", {""});
    // From item 41 (last of the first page) down to 42: the item rows are
    // cleared and the second page drawn; right from 30 lands on 44.
    std::string keys;
    std::string drawn;
    for (int i = 1; i <= 30; ++i) {
        keys += "n";
        // Item 0 is the only selected one, so its mark shows just once in these moves, when the
        // highlight leaves it at i = 1.
        drawn += item(26 * ((i - 1) / 14), 7 + (i - 1) % 14, i == 1, made[i - 1].name, false) +
                 item(26 * (i / 14), 7 + i % 14, false, made[i].name, true) +
                 details(made[i].name + " (depends on nothing):", {""});
    }
    // Right adds the 14 rows of a full column: 30 + 14 = 44. On the second page that is the third
    // item, at column 0, row 9, so the short page still fills its first column downwards.
    keys += esc + "[C";
    for (int row = 7; row <= 20; ++row) drawn += move_to(0, row) + esc + "[2K";
    drawn += item(0, 7, false, "p42", false) + item(0, 8, false, "p43", false) + item(0, 9, false, "p44", true) +
             details("p44 (depends on nothing):", {""});
    // Left goes back by 14 to item 30, which turns the page again. The first page is drawn in full
    // with the highlight at column 52, row 9, and "system" still selected.
    keys += esc + "[D";
    for (int row = 7; row <= 20; ++row) drawn += move_to(0, row) + esc + "[2K";
    for (int i = 0; i < 42; ++i) drawn += item(26 * (i / 14), 7 + i % 14, i == 0, made[i].name, i == 30);
    drawn += details("p30 (depends on nothing):", {""});
    MenuRun run = run_on_terminal(menu, opening.size(), keys + "q");
    EXPECT_EQ(run.output, opening + drawn + ending);
}

TEST(MenuScreen, EndOfInputCancels) {
    PackageMenu menu;
    fill(menu, {{"system", {}, ""}, {"a", {}, ""}});
    // Pipes stand in for the terminal here, so that closing the writing end gives the menu a plain
    // end of input.
    int keys[2], screen[2];
    ASSERT_EQ(pipe(keys), 0);
    ASSERT_EQ(pipe(screen), 0);
    ASSERT_EQ(write(keys[1], "n", 1), 1);
    // Closed before the fork so that the child does not inherit it. With a writer still open, the
    // menu would wait for another key after the n instead of seeing the end.
    close(keys[1]);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(keys[0], 0);
        dup2(screen[1], 1);
        close(keys[0]);
        close(screen[0]);
        close(screen[1]);
        bool install = menu.run();
        fflush(stdout);
        _exit(install ? 1 : 0);
    }
    close(keys[0]);
    // The parent's copy of the writing end has to go, or the read below would not see the end of
    // the output when the child exits.
    close(screen[1]);
    std::string output;
    read_from(screen[0], output, 0);
    close(screen[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Two items give one row to a column, so the second one is at column 26 on the same row 7. The
    // n typed before the end must still be drawn.
    std::string moved = item(0, 7, true, "system", false) + item(26, 7, false, "a", true) +
                        details("a (depends on nothing):", {""});
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap round
    // and substr would throw.
    ASSERT_GE(output.size(), moved.size() + ending.size());
    EXPECT_EQ(output.substr(output.size() - moved.size() - ending.size()), moved + ending);
}

}  // namespace
