/*
 * Runs a program with its output going to a log file in the scratch directory, reads that back and
 * turns a failed run into a one-line cause.
 */
#include "upgrade/captured_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/run_program.h"
#include "base/sys.h"

namespace upgrade {

int run_captured(std::vector<std::string> const& args, std::string const& scratch, std::string& text) {
    text.clear();
    std::string log = scratch + "/.run.log";
    int status = -1;
    {
        base::Fd out(base::open_retry(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.valid()) return -1;
        status = base::run_program(args, out.get(), out.get());
        text.assign(64 << 10, '\0');
        // Reads from the start, so of a longer output the first 64 KiB are kept and the end is
        // lost.
        ssize_t n = ::lseek(out.get(), 0, SEEK_SET) == 0 ? base::read_full(out.get(), text.data(), text.size()) : 0;
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::unlink(log.c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return status;
}

std::string run_failure(std::vector<std::string> const& args, int status, std::string const& text) {
    if (status < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) return "cannot run " + args[0];
    if (text.empty()) return args[0] + " failed";
    // Needs the trailing line ends already dropped: "a\nb" gives "b". Without a newline, npos + 1
    // wraps to 0 and the whole text is returned.
    return text.substr(text.rfind('\n') + 1);
}

}  // namespace upgrade
