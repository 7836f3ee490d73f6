#include "console/terminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/sys.h"

Terminal* console_terminal = nullptr;

volatile sig_atomic_t key_wait_interrupted = 0;

int read_key() {
    // The interrupt stays blocked until ppoll waits, and the flag tells of
    // one taken before: an interrupt that comes just before the wait still
    // ends it instead of being spent while nothing waits.
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    pollfd input = {0, POLLIN, 0};
    int ready = -1;
    // ppoll is never restarted after a handler: a child's end or a progress
    // dot would break the wait off. Only the interrupt's flag ends it.
    while (!key_wait_interrupted) {
        ready = ppoll(&input, 1, nullptr, &before);
        if (ready >= 0 || errno != EINTR) break;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    unsigned char c;
    if (ready != 1 || base::read_retry(0, &c, 1) != 1) return -1;
    return c;
}

Terminal::~Terminal() { restore(); }

void Terminal::enter_raw_mode() {
    if (raw) return;
    tcgetattr(0, &saved);
    termios settings = saved;
    settings.c_lflag &= ~(ICANON | ECHO);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    tcsetattr(0, TCSAFLUSH, &settings);
    raw = 1;
}

void Terminal::leave_raw_mode() {
    if (!raw) return;
    tcsetattr(0, TCSAFLUSH, &saved);
    raw = 0;
}

void Terminal::restore() {
    leave_raw_mode();
    fputs("\e[?25h", stdout);
}

void Terminal::restore_unbuffered() {
    leave_raw_mode();
    (void)base::write_text(1, "\e[?25h");
}

void Terminal::wait_for(char key, bool buffered) {
    if (buffered) fflush(stdout);
    for (;;) {
        int c = read_key();
        if (c < 0 || c == static_cast<unsigned char>(key)) return;
        if (buffered) {
            putchar('\a');
            fflush(stdout);
        } else {
            (void)base::write_text(1, "\a");
        }
    }
}

void Terminal::wait_for_key(char key) { wait_for(key, true); }

void Terminal::wait_for_enter() { wait_for('\n', true); }

void Terminal::wait_for_enter_unbuffered() { wait_for('\n', false); }

bool Terminal::ask_yes_no(const char* question) {
    printf("%s [y/n]:", question);
    fflush(stdout);
    for (;;) {
        int c = read_key();
        if (c < 0) {
            // Nobody is left to answer: take it as no rather than ring for ever.
            fputs("n\n", stdout);
            return false;
        }
        if (c < 128 && isalpha(c)) {
            if (tolower(c) == 'y') {
                fputs("y\n", stdout);
                return true;
            }
            if (tolower(c) == 'n') {
                fputs("n\n", stdout);
                return false;
            }
        }
        putchar('\a');
        fflush(stdout);
    }
}

void move_cursor(int column, int row) { printf("\e[%d;%dH", row, column); }

void clear_screen() { fputs("\e[2J\e[H", stdout); }

void set_cursor_hidden(bool hidden) { fputs(hidden ? "\e[?25l" : "\e[?25h", stdout); }

void erase_line() { fputs("\e[2K", stdout); }

void set_attributes(unsigned flags) {
    fputs("\e[m", stdout);
    if (flags & ATTR_UNDERLINE) fputs("\e[4m", stdout);
    if (flags & ATTR_REVERSE) fputs("\e[7m", stdout);
    if (flags & ATTR_BLINK) fputs("\e[5m", stdout);
    if (flags & ATTR_BOLD) fputs("\e[1m", stdout);
}
