// The one way external programs and the package installer child are
// started: run to completion, or connected by a one-way pipe.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>

// Device that receives external tools' output: "/dev/tty9", or
// "/dev/null" on the serial console (set by start-up before anything runs).
// Where it cannot be opened a tool's output goes to "/dev/null", so that
// descriptors 0, 1 and 2 of every child are always open.
extern char log_path[32];

// The console's signals besides Ctrl-C (Ctrl-\, Ctrl-Z, background reads
// and writes): start-up ignores them, since each would end or stop PID 1,
// and every child gets them back at their defaults.
inline constexpr int ignored_console_signals[] = {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

// The function run in the child of ChildStream::open_function_writer; not 0
// when its work was done.
using ChildFunction = int (*)(const char* root, bool flag);

// Process-wide facility; never instantiated. At most one stream is open.
// Every operation flushes stdout and stderr before it forks. No child ever
// runs the installer's handlers of SIGINT, SIGCHLD or SIGALRM, nor ignores
// ignored_console_signals (all are at their defaults there before any
// signal can arrive), and a child that runs
// a program starts it with SIGPIPE at its default and no signal blocked.
class ChildStream {
public:
    ChildStream() = delete;

    // The child of the open stream, or -1 when none is open.
    static pid_t current_child;

    // Runs program (chrooted into root when root is not null) with the
    // arguments up to the null, input from "/dev/null", output and errors
    // to log_path, and waits. Raw wait status, or -1. More than 14
    // arguments: -1, nothing started.
    static int run_and_wait(const char* root, const char* program, ...) __attribute__((sentinel));
    // Starts program with its standard output on a pipe; a read stream on
    // it, or null (also when a stream is already open, or with more than 14
    // arguments: nothing is started then).
    static FILE* open_reader(const char* program, ...) __attribute__((sentinel));
    // Starts program with its standard input on a pipe; a write stream, or
    // null. An argument ">null" is dropped and sends the program's output
    // and errors to log_path.
    static FILE* open_writer(const char* program, ...) __attribute__((sentinel));
    // Forks a child that calls function(root, flag) with its standard input
    // on a pipe and then exits, with status 0 when the function returned
    // other than 0 and 1 when it returned 0; a write stream, or null.
    static FILE* open_function_writer(ChildFunction function, const char* root, bool flag);
    // Closes the stream and waits for its child: raw wait status, or -1
    // (also when no stream is open).
    static int close_and_wait(FILE* stream);

    // True for a child whose status belongs to one of the waits above: the
    // child of the open stream, the one close_and_wait is collecting, and
    // the one run_and_wait runs. Async-signal-safe.
    static bool is_waited_child(pid_t pid);
    // Reaps every ended child that is not a waited child, oldest first,
    // without blocking; stops at the first ended waited child (its wait
    // sweeps again when done). Async-signal-safe: the SIGCHLD handler's work.
    static void reap_other_children();
};
