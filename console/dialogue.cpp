/*
 * Prints the installer's banner, progress dots and yes/no questions. The dots run from SIGALRM:
 * progress_begin arms the first alarm, each tick prints a dot and arms the next, and progress_end
 * stops the chain by ignoring the signal.
 */
#include "console/dialogue.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/sys.h"
#include "console/terminal.h"

namespace {

void on_progress_tick(int);

// Sets SIGALRM (empty mask, SA_RESTART) and, when that worked, asks for
// the next alarm in one second. Safe inside the handler.
void start_ticking() {
    if (base::set_signal_action(SIGALRM, on_progress_tick, SA_RESTART)) alarm(1);
}

void on_progress_tick(int) {
    // The handler can interrupt code about to check errno, so the value is put back before
    // returning.
    int saved_errno = errno;
    (void)!write(1, ".", 1);
    // alarm fires once, so each tick has to request the next.
    start_ticking();
    errno = saved_errno;
}

}  // namespace

void show_banner(const char* mode_text) {
    if (console_terminal) console_terminal->enter_raw_mode();
    fputs("\e[?25l", stdout);
    fputs("\e[H\e[2J", stdout);
    printf("Welcome to Quorvale Router Software %s\n", mode_text);
    fputs("Press Ctrl-Alt-Delete to abort\n", stdout);
}

void progress_begin(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
    start_ticking();
}

void progress_end() {
    putchar('\n');
    (void)base::set_signal_action(SIGALRM, SIG_IGN, SA_RESTART);
}

bool confirm_erase() {
    fputs("Warning: all data on the disk will be erased!\n\n", stdout);
    // Without a terminal nobody can consent, so the answer is no.
    if (!console_terminal || !console_terminal->ask_yes_no("Continue?")) return false;
    putchar('\n');
    return true;
}

bool ask_keep_config() {
    bool keep = console_terminal && console_terminal->ask_yes_no("Do you want to keep old configuration? ");
    putchar('\n');
    return keep;
}
