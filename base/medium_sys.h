// Thin layer over the calls of the medium flows: mounting with flags,
// status queries and whole-second pauses. Each reports success; messages
// are left to the caller.
#pragma once

#include <cstdint>

namespace base {

// mount(2) of source on target as type with the given flags and no data.
[[nodiscard]] bool mount_with_flags(const char* source, const char* target, const char* type,
                                    unsigned long flags);
// True when a status query (stat(2)) on path succeeds.
[[nodiscard]] bool path_exists(const char* path);
// fstat(2): the size of the open file; false when the query fails.
[[nodiscard]] bool file_size(int fd, uint64_t* size);
// Sleeps for the whole time, resuming after signal handlers (the progress
// dots interrupt every second).
void sleep_seconds(unsigned seconds);

}  // namespace base
