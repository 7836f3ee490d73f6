/*
 * Sets socket options and reads or changes network interface settings by name. The interface
 * functions share one pattern: request_for builds a zeroed ifreq with the name, an ioctl on the
 * caller's socket fills or applies it, and the result is copied out only on success, so outputs
 * stay untouched on failure.
 */
#include "base/net_sys.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

namespace base {

namespace {

// A zeroed interface request holding the name (at most 15 bytes and the end).
ifreq request_for(const char* name) {
    ifreq request;
    std::memset(&request, 0, sizeof request);
    // Copying at most IFNAMSIZ - 1 bytes leaves the last zeroed byte in place, so the name is
    // terminated even when a longer one is cut.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return request;
}

}  // namespace

bool enable_broadcast(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool bind_to_device(int fd, const char* name) {
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name) + 1)) == 0;
}

bool bind_any(int fd, uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Ports travel in network byte order; callers pass the plain number.
    address.sin_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// F_SETFL replaces the changeable status flags as a whole, so one set earlier, such as O_APPEND,
// is cleared.
bool set_nonblocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK) == 0; }

bool query_interface_index(int fd, const char* name, int* index) {
    ifreq request = request_for(name);
    if (ioctl(fd, SIOCGIFINDEX, &request) != 0) return false;
    *index = request.ifr_ifindex;
    return true;
}

bool query_mtu(int fd, const char* name, int* mtu) {
    ifreq request = request_for(name);
    if (ioctl(fd, SIOCGIFMTU, &request) != 0) return false;
    *mtu = request.ifr_mtu;
    return true;
}

bool query_hardware_address(int fd, const char* name, uint8_t* address) {
    ifreq request = request_for(name);
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) return false;
    // The caller's buffer must have room for six bytes.
    std::memcpy(address, request.ifr_hwaddr.sa_data, 6);
    return true;
}

bool query_interface_flags(int fd, const char* name, short* flags) {
    ifreq request = request_for(name);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) return false;
    *flags = request.ifr_flags;
    return true;
}

bool set_interface_flags(int fd, const char* name, short flags) {
    ifreq request = request_for(name);
    // The kernel takes this as the full flag set, so to change one flag, start from the value
    // query_interface_flags gives.
    request.ifr_flags = flags;
    return ioctl(fd, SIOCSIFFLAGS, &request) == 0;
}

bool query_ipv4_address(int fd, const char* name, in_addr* address) {
    ifreq request = request_for(name);
    // An interface without an IPv4 address makes this request fail, which is reported as false
    // like any other error.
    if (ioctl(fd, SIOCGIFADDR, &request) != 0) return false;
    *address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr;
    return true;
}

bool set_ipv4_address(int fd, const char* name, in_addr address) {
    ifreq request = request_for(name);
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    in->sin_addr = address;
    return ioctl(fd, SIOCSIFADDR, &request) == 0;
}

}  // namespace base
