// The console terminal: raw (character-at-a-time, no echo) mode on
// descriptor 0, blocking key reads, and the escape-sequence writers.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstdint>

// Character attribute bits for set_attributes.
enum : unsigned {
    ATTR_UNDERLINE = 1,
    ATTR_REVERSE = 2,
    ATTR_BLINK = 4,
    ATTR_BOLD = 8,
};

// Switches descriptor 0 between line mode and raw mode. Holds no
// descriptor of its own; writes go to the buffered standard output.
class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // Restores (see restore).
    ~Terminal();

    // Saves the attributes of descriptor 0 and turns off ICANON and ECHO
    // (VMIN 1, VTIME 0, applied with TCSAFLUSH). Does nothing when raw.
    void enter_raw_mode();
    // When raw: puts the saved attributes back (TCSAFLUSH). Always writes
    // "\e[?25h".
    void restore();
    // Reads characters until key arrives (consumed), ringing the bell for
    // every other one; returns at end of input or on a read error.
    void wait_for_key(char key);
    // wait_for_key('\n').
    void wait_for_enter();
    // Writes "%s [y/n]:" and reads until y/Y (echo "y\n", true) or n/N
    // (echo "n\n", false), ringing for anything else. End of input or a
    // read error answers no, echoed as "n\n" like a typed one.
    bool ask_yes_no(const char* question);

    // For signal handlers, which may interrupt the buffered standard output:
    // wait_for_enter and restore that write with single write(2) calls on
    // descriptor 1 and never touch the buffered streams.
    void wait_for_enter_unbuffered();
    void restore_unbuffered();

    // True while this object has raw mode on.
    bool is_raw() const { return raw != 0; }

private:
    void leave_raw_mode();
    void wait_for(char key, bool buffered);

    termios saved{};
    int32_t raw = 0;
};

// Reads one byte from descriptor 0 (no buffering, so readers never lose
// typed-ahead keys to a stream buffer). The byte (0 to 255), or -1 at end
// of input or on a read error. A wait that a signal breaks off goes on,
// unless key_wait_interrupted is set: then -1.
int read_key();

// Set by a signal handler that returns without ending the process: from
// then on every read_key returns -1 at once, so a key wait in progress or
// about to start ends as if its read had been broken off.
extern volatile sig_atomic_t key_wait_interrupted;

// The one console terminal of the process, created by start-up and never
// destroyed; null before that.
extern Terminal* console_terminal;

// "\e[%d;%dH" with row first; numbers passed through unchanged.
void move_cursor(int column, int row);
// "\e[2J\e[H".
void clear_screen();
// "\e[?25l" when hidden, "\e[?25h" otherwise.
void set_cursor_hidden(bool hidden);
// "\e[2K".
void erase_line();
// "\e[m", then the sequence of each set bit: underline, reverse, blink, bold.
void set_attributes(unsigned flags);
