// Test helper: puts descriptors 0 and 1 of the test process on a fresh
// pseudo-terminal for the life of the object, so that console code can be
// typed into and its output read back byte for byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/sys.h"

class PtyConsole {
public:
    PtyConsole() {
        fflush(stdout);
        master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) return;
        slave_.reset(base::open_retry(ptsname(master_.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave_.valid()) return;
        // Output exactly as written: no line-end translation.
        termios settings;
        tcgetattr(slave_.get(), &settings);
        settings.c_oflag &= ~OPOST;
        tcsetattr(slave_.get(), TCSANOW, &settings);
        saved_in_.reset(dup(0));
        saved_out_.reset(dup(1));
        dup2(slave_.get(), 0);
        dup2(slave_.get(), 1);
    }
    ~PtyConsole() {
        fflush(stdout);
        if (saved_in_.valid()) dup2(saved_in_.get(), 0);
        if (saved_out_.valid()) dup2(saved_out_.get(), 1);
    }
    PtyConsole(const PtyConsole&) = delete;
    PtyConsole& operator=(const PtyConsole&) = delete;

    bool ready() const { return slave_.valid() && saved_out_.valid(); }
    int slave() const { return slave_.get(); }

    // Keys as the operator types them.
    void type(std::string_view keys) { (void)base::write_all(master_.get(), keys.data(), keys.size()); }

    // Everything written to the console since the last call.
    std::string output() {
        fflush(stdout);
        std::string text;
        pollfd ready = {master_.get(), POLLIN, 0};
        char buffer[4096];
        while (poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN)) {
            ssize_t n = read(master_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    base::Fd master_;
    base::Fd slave_;
    base::Fd saved_in_;
    base::Fd saved_out_;
};
