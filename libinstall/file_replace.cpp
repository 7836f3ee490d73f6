#include "libinstall/file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/sys.h"

namespace libinstall {
namespace {

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The temporary file being written, for the signal handler (empty: none).
char pending_path[PATH_MAX + 32];

void remove_pending_and_end(int signal_number) {
    if (pending_path[0] != '\0') ::unlink(pending_path);
    // Ends the process as the signal would have.
    (void)base::set_signal_action(signal_number, SIG_DFL, 0);
    ::raise(signal_number);
}

// Holds pending_path and the handlers that remove it for its lifetime; the
// earlier handlers come back when it ends.
class PendingFile {
public:
    PendingFile() {
        struct sigaction action {};
        action.sa_handler = remove_pending_and_end;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            saved_[i] = {};
            // An ignored signal stays ignored: it ends nothing.
            if (base::exchange_signal_action(kEndingSignals[i], nullptr, &saved_[i]) &&
                saved_[i].sa_handler == SIG_IGN)
                continue;
            (void)base::exchange_signal_action(kEndingSignals[i], &action, nullptr);
        }
    }
    ~PendingFile() {
        base::SignalBlock quiet;
        pending_path[0] = '\0';
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            (void)base::exchange_signal_action(kEndingSignals[i], &saved_[i], nullptr);
    }
    // Creates the temporary file from pattern (its name filled in) and
    // names it to the handler in one step; the descriptor or -1.
    int create(std::string& pattern) {
        base::SignalBlock quiet;  // no signal between the creation and the name
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) std::strncpy(pending_path, pattern.c_str(), sizeof pending_path - 1);
        return fd;
    }
    // The file was renamed into place: nothing is left to remove.
    void done() {
        base::SignalBlock quiet;
        pending_path[0] = '\0';
    }
    PendingFile(PendingFile const&) = delete;
    PendingFile& operator=(PendingFile const&) = delete;

private:
    struct sigaction saved_[std::size(kEndingSignals)];
};

bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

}  // namespace

bool replace_file(std::string const& path, std::function<bool(int fd, std::string& why)> const& write,
                  std::string& why, std::string* target) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return fail(why, path + ": " + std::strerror(errno));
    std::string real = resolved;
    if (target) *target = real;
    struct stat old;
    if (::stat(real.c_str(), &old) != 0) return fail(why, real + ": " + std::strerror(errno));
    if (!S_ISREG(old.st_mode)) return fail(why, real + ": not a regular file");

    std::string temp = real + ".new-XXXXXX";
    PendingFile pending;
    base::Fd out(pending.create(temp));
    if (!out.valid()) return fail(why, "cannot create a file beside " + real + ": " + std::strerror(errno));
    std::string problem;
    bool ok = write(out.get(), problem);
    auto step = [&](bool done) {
        if (ok && !done) {
            ok = false;
            problem = std::strerror(errno);
        }
    };
    // The owner first: changing it clears the set-id bits that the mode sets.
    step(::fchown(out.get(), old.st_uid, old.st_gid) == 0);
    step(::fchmod(out.get(), old.st_mode & 07777) == 0);
    step(::fsync(out.get()) == 0);
    step(::close(out.release()) == 0);
    step(ok && ::rename(temp.c_str(), real.c_str()) == 0);
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(why, "cannot write " + real + ": " + problem);
    }
    pending.done();
    std::string directory = real.substr(0, real.rfind('/') + 1);
    base::Fd parent(base::open_retry(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid() || ::fsync(parent.get()) != 0)
        return fail(why, real + " was replaced, but its directory could not be synced: " + std::strerror(errno));
    return true;
}

}  // namespace libinstall
