/*
 * Checks how text is fitted to an 80-column screen: single lines, text split at its line ends,
 * centring, and wrapping by words. The printing functions write to the console, so their results
 * are read back through a PtyConsole and compared byte for byte, blanks at line ends included.
 * console_text() needs no console, as it returns the cleaned string.
 */
#include "console/text_layout.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console_pty.h"

namespace {

// A final line end adds no empty line, so the count is that of the lines printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TextLayout, MenuHelpTextWrapsIntoThreeLines) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    print_wrapped("Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. "
                  "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' "
                  "to cancel and reboot.",
                  false);
    std::string out = pty.output();
    // Wrapping puts a blank after each word, the last one too. In the second line "to" ends at
    // column 77 and still fits; a word that would reach column 78 moves to the next line.
    EXPECT_EQ(out,
              "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. \n"
              "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to \n"
              "cancel and reboot. \n");
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 74u);
    EXPECT_EQ(lines[1].size(), 78u);
    EXPECT_EQ(lines[2].size(), 19u);
}

TEST(TextLayout, CentredHeadingAndItsEmptySecondLine) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    print_lines("Welcome to Quorvale Router Software installation\n", true);
    // The heading has 48 characters, so (80 - 48) / 2 = 16 blanks precede it. The text after its
    // line end is an empty line, centred like any other: 80 / 2 = 40 blanks.
    EXPECT_EQ(pty.output(), std::string(16, ' ') + "Welcome to Quorvale Router Software installation\n" +
                                std::string(40, ' ') + "\n");
}

TEST(TextLayout, LinesAndWrapping) {
    struct Case {
        const char* what;
        std::function<void()> print;
        std::string shown;
    };
    // Centring halves the free space and drops the remainder: 76 / 2 and 77 / 2 both give 38. The
    // 78-character word meets the wrapping limit even at column 0, hence the empty line before it.
    const Case cases[] = {
        {"line takes only length characters", [] { print_line("abcdef", 3, false); }, "abc\n"},
        {"centred line", [] { print_line("abcd", 4, true); }, std::string(38, ' ') + "abcd\n"},
        {"odd free space rounds down", [] { print_line("abc", 3, true); }, std::string(38, ' ') + "abc\n"},
        {"pieces without a final line end", [] { print_lines("a\n\nb", false); }, "a\n\nb\n"},
        {"empty wrapped text", [] { print_wrapped("", false); }, "\n"},
        {"line ends and blank runs only separate",
         [] { print_wrapped("  one\ntwo  \n\n three ", false); },
         "one two three \n"},
        {"centred wrapping", [] { print_wrapped("ab cd", true); }, std::string(37, ' ') + "ab cd \n"},
        {"a 78-character word starts after an empty line",
         [] { print_wrapped(std::string(78, 'w').c_str(), false); },
         "\n" + std::string(78, 'w') + " \n"},
    };
    for (const Case& c : cases) {
        PtyConsole pty;
        ASSERT_TRUE(pty.ready());
        c.print();
        EXPECT_EQ(pty.output(), c.shown) << c.what;
    }
}

TEST(TextLayout, WordsLongerThanTheScreenAreCutIntoScreenWidePieces) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    std::string word(200, 'x');
    // The temporary string lives until the end of this statement, so the pointer stays valid
    // during the call.
    print_wrapped(("short " + word + " tail").c_str(), false);
    std::vector<std::string> lines = lines_of(pty.output());
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        joined += line;
    }
    // Cutting a word adds no hyphen or blank and loses nothing, so the pieces join up to the
    // original text. Where exactly the cuts fall is left open.
    EXPECT_EQ(joined, "short " + word + " tail ");
    EXPECT_EQ(lines.front(), "short ");
}

}  // namespace

TEST(TextLayout, ConsoleTextBlanksEveryControlByte) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    std::string shown = console_text(all);
    ASSERT_EQ(shown.size(), 256u);
    for (int byte = 0; byte < 256; ++byte) {
        // The range 128 to 159 holds the C1 controls, which some terminals obey like escape
        // sequences. Bytes in it are blanked even inside a UTF-8 character.
        bool control = byte < 32 || (byte >= 127 && byte < 160);
        EXPECT_EQ(static_cast<unsigned char>(shown[byte]), control ? ' ' : byte) << byte;
    }
    // The explicit length is needed, as a view made from the bare literal would stop at the zero
    // byte.
    EXPECT_EQ(console_text(std::string_view("a\0b", 3)), "a b");
    EXPECT_EQ(console_text(""), "");
}
