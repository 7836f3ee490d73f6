// The guard of the test programs that change or use network interfaces:
// they run only inside a network namespace other than their parent's (as
// under "ip netns exec"), never on the machine's own interfaces.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

// True when this process's network namespace is not its parent's.
inline bool in_own_network_namespace() {
    struct stat own, parent;
    std::string parent_path = "/proc/" + std::to_string(getppid()) + "/ns/net";
    if (stat("/proc/self/ns/net", &own) != 0 || stat(parent_path.c_str(), &parent) != 0) return false;
    return own.st_ino != parent.st_ino || own.st_dev != parent.st_dev;
}
