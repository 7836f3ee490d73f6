/*
 * Checks the console dialogue byte for byte on a pseudo-terminal put on descriptors 0 and 1. Each
 * test makes the PtyConsole first, runs the dialogue function, then compares all that reached the
 * terminal, escape sequences included. The banner and question tests also point the global
 * console_terminal at a Terminal and clear it before that object goes. The progress tests sleep in
 * real time, as the dots come from alarms.
 */
#include "console/dialogue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <string>

#include "console/terminal.h"
#include "console_pty.h"

namespace {

// Sleeps the whole time even while alarms interrupt the sleep.
void sleep_through(double seconds) {
    // 3.5 becomes 3 seconds and 500000000 nanoseconds. An interrupted nanosleep writes the time
    // still due back into left, so the loop resumes with the rest.
    timespec left = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// console_terminal on a raw test terminal for the life of the object.
class RawConsole {
public:
    RawConsole() {
        terminal_.enter_raw_mode();
        console_terminal = &terminal_;
    }
    // Made after the PtyConsole in a test, this is destroyed before it, so restore() runs while
    // the test terminal is still on descriptors 0 and 1.
    ~RawConsole() {
        console_terminal = nullptr;
        terminal_.restore();
    }

private:
    Terminal terminal_;
};

TEST(Dialogue, BannerEntersRawModeHidesCursorAndClearsBeforeTheText) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    Terminal terminal;
    console_terminal = &terminal;
    show_banner("remote installation");
    EXPECT_TRUE(terminal.is_raw());
    EXPECT_EQ(pty.output(),
              "\e[?25l\e[H\e[2JWelcome to Quorvale Router Software remote installation\n"
              "Press Ctrl-Alt-Delete to abort\n");
    console_terminal = nullptr;
}

TEST(Dialogue, ProgressShowsOneDotPerSecond) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    progress_begin("Formatting disk");
    // Alarms at 1, 2 and 3 seconds give three dots; the extra half second keeps the end clear of a
    // fourth.
    sleep_through(3.5);
    progress_end();
    EXPECT_EQ(pty.output(), "Formatting disk...\n");
}

TEST(Dialogue, ProgressEndedWithinASecondShowsNoDotAndTheLateAlarmIsIgnored) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    progress_begin("");
    progress_end();
    sleep_through(1.5);  // the alarm requested by progress_begin fires in here
    EXPECT_EQ(pty.output(), "\n");
    struct sigaction now = {};
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(Dialogue, Questions) {
    struct Case {
        bool (*ask)();
        const char* key;
        bool answer;
        const char* shown;
    };
    const Case cases[] = {
        {confirm_erase, "N", false, "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:n\n"},
        {confirm_erase, "y", true, "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:y\n\n"},
        {ask_keep_config, "Y", true, "Do you want to keep old configuration?  [y/n]:y\n\n"},
        {ask_keep_config, "n", false, "Do you want to keep old configuration?  [y/n]:n\n\n"},
    };
    for (const Case& c : cases) {
        PtyConsole pty;
        ASSERT_TRUE(pty.ready());
        RawConsole console;
        pty.type(c.key);
        EXPECT_EQ(c.ask(), c.answer) << c.shown;
        EXPECT_EQ(pty.output(), c.shown);
    }
}

}  // namespace
