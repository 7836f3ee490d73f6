#include "console/dialogue.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console/terminal.h"

namespace {

void on_progress_tick(int);

// Sets SIGALRM (empty mask, SA_RESTART) and, when that worked, asks for
// the next alarm in one second. Safe inside the handler.
void start_ticking() {
    struct sigaction action = {};
    action.sa_handler = on_progress_tick;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) == 0) alarm(1);
}

void on_progress_tick(int) {
    int saved_errno = errno;
    (void)!write(1, ".", 1);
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
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
}

bool confirm_erase() {
    fputs("Warning: all data on the disk will be erased!\n\n", stdout);
    if (!console_terminal || !console_terminal->ask_yes_no("Continue?")) return false;
    putchar('\n');
    return true;
}

bool ask_keep_config() {
    bool keep = console_terminal && console_terminal->ask_yes_no("Do you want to keep old configuration? ");
    putchar('\n');
    return keep;
}
