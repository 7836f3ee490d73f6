/*
 * Runs the console's mode changes, key waits and escape writers against a pseudo terminal.
 * PtyConsole is set up first in each test that uses it; type() then plays the keyboard, and
 * output() hands over what was written since it was last asked, so each comparison sees only new
 * bytes. The key waits share the global key_wait_interrupted with the signal handlers, and a test
 * that sets it must clear it again. Signals and late keys come from a timer and from forked
 * children.
 */
#include "console/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "console_pty.h"

namespace {

// Compared field by field, as a memcmp of the whole struct would also take in padding and fields
// that are of no interest here, such as the line speeds.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

termios current_settings() {
    termios settings{};
    tcgetattr(0, &settings);
    return settings;
}

// Descriptor 0 replaced by an input that has ended (or by nothing at all)
// for the life of the object.
class EndedInput {
public:
    // Both ways end a read at once but differently: on a closed descriptor it fails, on a pipe
    // without a writer it returns 0. An object of this class is declared after the PtyConsole, so
    // that it is undone first.
    explicit EndedInput(bool closed) : saved_(dup(0)) {
        if (closed) {
            close(0);
            return;
        }
        int ends[2];
        if (pipe(ends) == 0) {
            // While a write end stayed open, a read would block instead of reporting the end of
            // input.
            close(ends[1]);
            dup2(ends[0], 0);
            close(ends[0]);
        }
    }
    // dup2 works whether descriptor 0 is open or closed, so both cases are undone alike.
    ~EndedInput() { dup2(saved_.get(), 0); }

private:
    base::Fd saved_;
};

TEST(Terminal, RawModeTwiceThenRestoreBringsBackTheLineMode) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    termios before = current_settings();
    {
        Terminal terminal;
        terminal.enter_raw_mode();
        // The second call must not save the raw settings as the ones to go back to, or restore()
        // would leave the console raw.
        terminal.enter_raw_mode();
        termios raw = current_settings();
        EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_NE(raw.c_lflag & ISIG, 0u) << "Ctrl-C must still raise SIGINT";
        EXPECT_EQ(raw.c_iflag, before.c_iflag) << "Enter must still arrive as a newline";
        EXPECT_EQ(raw.c_oflag, before.c_oflag);
        // With VMIN 1 and VTIME 0 a read blocks until one byte is there and has no timeout.
        EXPECT_EQ(raw.c_cc[VMIN], 1);
        EXPECT_EQ(raw.c_cc[VTIME], 0);
        EXPECT_TRUE(terminal.is_raw());
        terminal.restore();
        EXPECT_FALSE(terminal.is_raw());
        EXPECT_TRUE(same_settings(current_settings(), before));
        EXPECT_EQ(pty.output(), "\e[?25h");
    }
    // The destructor of a restored terminal touches nothing but the cursor.
    EXPECT_TRUE(same_settings(current_settings(), before));
    // The earlier output was already taken, so this sequence is a second one, written by the
    // destructor.
    EXPECT_EQ(pty.output(), "\e[?25h");
}

// The line discipline echoes "abc" while the console is still in line mode. If entering raw mode
// did not drop those keys, the question would read them first and ring three times before it came
// to the "y".
TEST(Terminal, RawModeDiscardsKeysTypedBeforeIt) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    pty.type("abc");
    usleep(50000);  // the keys have reached the line discipline
    Terminal terminal;
    terminal.enter_raw_mode();
    pty.type("y");
    EXPECT_TRUE(terminal.ask_yes_no("Go on?"));
    EXPECT_EQ(pty.output(), "abcGo on? [y/n]:y\n") << "only the echo of the early keys, no bell";
    terminal.restore();
}

// Each Terminal goes back to what it found itself: the second found raw mode, the first line mode.
// Nested use therefore has to be undone in reverse order.
TEST(Terminal, SecondRawTerminalRestoresToRawAndOnlyTheFirstBringsBackLineMode) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    termios before = current_settings();
    Terminal first;
    first.enter_raw_mode();
    termios raw = current_settings();
    {
        Terminal second;
        second.enter_raw_mode();
        second.restore();
        EXPECT_TRUE(same_settings(current_settings(), raw));
    }
    first.restore();
    EXPECT_TRUE(same_settings(current_settings(), before));
}

TEST(Terminal, RestoreOfANewTerminalOnlyShowsTheCursor) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    termios odd = current_settings();
    // Echo is switched off so that a restore() writing some usual settings, although none were
    // saved, would show up as a difference.
    odd.c_lflag &= ~ECHO;
    tcsetattr(0, TCSANOW, &odd);
    Terminal terminal;
    terminal.restore();
    EXPECT_TRUE(same_settings(current_settings(), odd));
    EXPECT_EQ(pty.output(), "\e[?25h");
}

TEST(Terminal, AskYesNoRingsForOtherKeysAndEchoesTheAnswerInLowerCase) {
    struct Case {
        const char* keys;
        bool answer;
        const char* shown;
    };
    // Each refused byte rings once, so "\r\e[Ay" gives four bells, for Enter, escape, "[" and "A".
    // The byte 0xf9 is "y" plus 128: code that dropped the top bit would take it for a yes.
    const Case cases[] = {
        {"x7Y", true, "Go on? [y/n]:\a\ay\n"},
        {"N", false, "Go on? [y/n]:n\n"},
        {"\r\e[Ay", true, "Go on? [y/n]:\a\a\a\ay\n"},
        {"\xf9n", false, "Go on? [y/n]:\an\n"},  // a byte above 127 is no letter
    };
    for (const Case& c : cases) {
        PtyConsole pty;
        ASSERT_TRUE(pty.ready());
        Terminal terminal;
        terminal.enter_raw_mode();
        pty.type(c.keys);
        EXPECT_EQ(terminal.ask_yes_no("Go on?"), c.answer) << c.keys;
        EXPECT_EQ(pty.output(), c.shown) << c.keys;
        terminal.restore();
    }
}

// Without an answer the safe choice is taken and echoed as if "n" had been typed. Raw mode is not
// needed, as no key is read.
TEST(Terminal, AskYesNoAnswersNoWhenInputEndsOrFails) {
    for (bool closed : {false, true}) {
        PtyConsole pty;
        ASSERT_TRUE(pty.ready());
        EndedInput input(closed);
        Terminal terminal;
        EXPECT_FALSE(terminal.ask_yes_no("Go on?")) << closed;
        EXPECT_EQ(pty.output(), "Go on? [y/n]:n\n") << closed;
    }
}

TEST(Terminal, WaitForEnterRingsForEveryOtherKey) {
    // Both variants have to behave alike, so they run through the same checks.
    const std::function<void(Terminal&)> waits[] = {
        [](Terminal& t) { t.wait_for_enter(); },
        [](Terminal& t) { t.wait_for_enter_unbuffered(); },
    };
    for (const auto& wait : waits) {
        PtyConsole pty;
        ASSERT_TRUE(pty.ready());
        Terminal terminal;
        terminal.enter_raw_mode();
        // Carriage return, as the Enter key sends it, reaches us as a newline.
        pty.type("abc\rz");
        wait(terminal);
        EXPECT_EQ(pty.output(), "\a\a\a");
        // The key itself is consumed; what follows it is left for the next read.
        EXPECT_EQ(read_key(), 'z');
        terminal.restore();
    }
}

TEST(Terminal, AnInterruptTakenJustBeforeTheWaitEndsItWithoutReading) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    Terminal terminal;
    terminal.enter_raw_mode();
    // Had the wait read these keys, it would have rung for the "a" and ended at Enter by itself.
    // The empty output and the "a" still waiting show that the flag is looked at before the first
    // read.
    pty.type("a\r");
    struct sigaction mark = {}, saved = {};
    mark.sa_handler = [](int) { key_wait_interrupted = 1; };
    sigemptyset(&mark.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mark, &saved), 0);
    // Taken while nothing waits yet, as between a prompt and its read.
    raise(SIGINT);
    terminal.wait_for_enter();
    // The flag stays set until someone clears it and would end later waits at once.
    key_wait_interrupted = 0;
    sigaction(SIGINT, &saved, nullptr);
    EXPECT_EQ(pty.output(), "");
    EXPECT_EQ(read_key(), 'a');
    terminal.restore();
}

// The installer's own dispositions for a child's end and the progress
// dots (SA_RESTART), a dot every 20 ms, and a helper child that types the
// given keys, 100 ms apart, and ends: the wait sees both signals many times.
class SignalsDuringTheWait {
public:
    SignalsDuringTheWait(PtyConsole& pty, const std::string& keys) {
        struct sigaction noted = {};
        // The handler does nothing but has to exist: by default SIGALRM ends the process, and
        // SIGCHLD is ignored and so would interrupt nothing.
        noted.sa_handler = [](int) {};
        noted.sa_flags = SA_RESTART;
        sigemptyset(&noted.sa_mask);
        sigaction(SIGCHLD, &noted, &saved_child_);
        sigaction(SIGALRM, &noted, &saved_alarm_);
        itimerval every = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        fflush(stdout);
        // An interval timer is not inherited over fork, so the dots do not cut short the typist's
        // sleeps.
        typist_ = fork();
        if (typist_ == 0) {
            for (char key : keys) {
                usleep(100000);
                pty.type(std::string(1, key));
            }
            // _exit keeps the child from returning into the test and from running exit handlers
            // meant for the parent.
            _exit(0);
        }
    }
    ~SignalsDuringTheWait() {
        itimerval off = {};
        // The timer stops before the old SIGALRM disposition returns; a late alarm could otherwise
        // end the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        int status;
        (void)waitpid(typist_, &status, 0);
        sigaction(SIGCHLD, &saved_child_, nullptr);
        sigaction(SIGALRM, &saved_alarm_, nullptr);
    }
    pid_t typist() const { return typist_; }

private:
    struct sigaction saved_child_ = {}, saved_alarm_ = {};
    pid_t typist_ = -1;
};

TEST(Terminal, KeyWaitsGoOnThroughSignalsThatDoNotEndThem) {
    struct Case {
        const char* what;
        std::string keys;
        std::function<std::string(Terminal&)> wait;
        std::string answer;
        std::string shown;
    };
    // With 100 ms before each key and an alarm every 20 ms, several signals arrive before every
    // read succeeds. None of them may pass for a key, an answer or the end of input.
    const Case cases[] = {
        {"wait for enter", "x\r", [](Terminal& t) { t.wait_for_enter(); return std::string(); }, "", "\a"},
        {"wait for enter in a handler", "x\r",
         [](Terminal& t) { t.wait_for_enter_unbuffered(); return std::string(); }, "", "\a"},
        {"question", "?Y", [](Terminal& t) { return std::string(t.ask_yes_no("Go on?") ? "yes" : "no"); }, "yes",
         "Go on? [y/n]:\ay\n"},
        {"key", "aq", [](Terminal& t) { t.wait_for_key('q'); return std::string(); }, "", "\a"},
        {"single key", "k", [](Terminal&) { return std::string(1, char(read_key())); }, "k", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyConsole pty;
        ASSERT_TRUE(pty.ready());
        Terminal terminal;
        terminal.enter_raw_mode();
        std::string answer;
        {
            SignalsDuringTheWait signals(pty, c.keys);
            answer = c.wait(terminal);
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(pty.output(), c.shown);
        terminal.restore();
        pty.output();
    }
}

TEST(Terminal, AnInterruptDuringTheWaitStillEndsIt) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    Terminal terminal;
    terminal.enter_raw_mode();
    struct sigaction mark = {}, saved = {};
    // Unlike the handlers in SignalsDuringTheWait, this one is set without SA_RESTART, so a
    // blocked read returns instead of being resumed.
    mark.sa_handler = [](int) { key_wait_interrupted = 1; };
    sigemptyset(&mark.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mark, &saved), 0);
    {
        // The typist interrupts once the wait is under way, then types.
        SignalsDuringTheWait signals(pty, "");
        pid_t interrupter = fork();
        if (interrupter == 0) {
            usleep(200000);
            kill(getppid(), SIGINT);
            usleep(200000);
            pty.type("a\r");
            _exit(0);
        }
        terminal.wait_for_enter();
        EXPECT_EQ(key_wait_interrupted, 1);
        // Waiting for the interrupter makes sure that its keys are typed before the checks below.
        int status;
        (void)waitpid(interrupter, &status, 0);
    }
    key_wait_interrupted = 0;
    sigaction(SIGINT, &saved, nullptr);
    EXPECT_EQ(pty.output(), "");
    // The keys typed after the interrupt were not read.
    EXPECT_EQ(read_key(), 'a');
    terminal.restore();
}

TEST(Terminal, WaitForKeyEndsAtEndOfInput) {
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    EndedInput input(false);
    Terminal terminal;
    terminal.wait_for_key('q');
    EXPECT_EQ(pty.output(), "");
    // The end of input is told apart from every byte value by -1.
    EXPECT_EQ(read_key(), -1);
}

TEST(Terminal, EscapeWritersWriteExactBytes) {
    struct Case {
        std::function<void()> write;
        std::string bytes;
    };
    // move_cursor takes the column first, but the sequence carries the row first. Attributes start
    // with a reset, so none carry over, and follow in a fixed order, whatever the order in which
    // the flags were combined.
    const Case cases[] = {
        {[] { move_cursor(3, 7); }, "\e[7;3H"},
        {[] { move_cursor(0, 25); }, "\e[25;0H"},
        {[] { clear_screen(); }, "\e[2J\e[H"},
        {[] { set_cursor_hidden(true); }, "\e[?25l"},
        {[] { set_cursor_hidden(false); }, "\e[?25h"},
        {[] { erase_line(); }, "\e[2K"},
        {[] { set_attributes(0); }, "\e[m"},
        {[] { set_attributes(ATTR_REVERSE | ATTR_BOLD); }, "\e[m\e[7m\e[1m"},
        {[] { set_attributes(ATTR_BOLD | ATTR_BLINK | ATTR_REVERSE | ATTR_UNDERLINE); },
         "\e[m\e[4m\e[7m\e[5m\e[1m"},
    };
    PtyConsole pty;
    ASSERT_TRUE(pty.ready());
    for (const Case& c : cases) {
        c.write();
        EXPECT_EQ(pty.output(), c.bytes);
    }
}

}  // namespace
