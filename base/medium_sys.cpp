/*
 * Wraps mount, status and sleep calls, turning the result of the kernel queries into a bool with
 * errno left as the call set it.
 */
#include "base/medium_sys.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace base {

bool mount_with_flags(const char* source, const char* target, const char* type,
                      unsigned long flags) {
    return ::mount(source, target, type, flags, nullptr) == 0;
}

bool path_exists(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0;
}

bool file_size(int fd, uint64_t* size) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return false;
    *size = static_cast<uint64_t>(status.st_size);
    return true;
}

void sleep_seconds(unsigned seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    // nanosleep stores the unslept time back in left, so a 5 s pause interrupted after 2 s resumes
    // with 3 s.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace base
