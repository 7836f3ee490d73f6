// Thin layer over the socket options and interface requests of the network
// installation. Each wrapper reports success; messages are the caller's.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace base {

// SO_BROADCAST set to 1.
[[nodiscard]] bool enable_broadcast(int fd);
// SO_BINDTODEVICE with the name and its terminating zero byte.
[[nodiscard]] bool bind_to_device(int fd, const char* name);
// bind(2) to the wildcard address and port.
[[nodiscard]] bool bind_any(int fd, uint16_t port);
// Sets O_NONBLOCK as the descriptor's status flags; true when it took.
bool set_nonblocking(int fd);

// SIOCGIFHWADDR: the interface's six hardware address bytes.
[[nodiscard]] bool query_hardware_address(int fd, const char* name, uint8_t* address);
// SIOCGIFINDEX: the interface's index.
[[nodiscard]] bool query_interface_index(int fd, const char* name, int* index);
// SIOCGIFMTU: the interface's MTU.
[[nodiscard]] bool query_mtu(int fd, const char* name, int* mtu);
// SIOCGIFFLAGS / SIOCSIFFLAGS.
[[nodiscard]] bool query_interface_flags(int fd, const char* name, short* flags);
[[nodiscard]] bool set_interface_flags(int fd, const char* name, short flags);
// SIOCGIFADDR: true when the interface has an IPv4 address.
[[nodiscard]] bool query_ipv4_address(int fd, const char* name, in_addr* address);
// SIOCSIFADDR with family AF_INET.
[[nodiscard]] bool set_ipv4_address(int fd, const char* name, in_addr address);

}  // namespace base
