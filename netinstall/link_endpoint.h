// Network interfaces and their UDP endpoints: one socket per interface,
// bound to that interface and port 5000, sending every datagram to
// 255.255.255.255:5000, either as a link-level broadcast or as a frame to
// one peer's hardware address.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/net_packet.h"
#include "netframes/frames.h"

// One interface's endpoint. Closes its socket when destroyed; never copied.
class LinkEndpoint {
public:
    // A closed endpoint for the interface with this hardware address.
    explicit LinkEndpoint(const uint8_t* address);
    ~LinkEndpoint() { close(); }
    LinkEndpoint(const LinkEndpoint&) = delete;
    LinkEndpoint& operator=(const LinkEndpoint&) = delete;

    // Creates the socket, allows broadcasts, binds it to the interface,
    // brings the interface up (promiscuous, IPv4 address 0.0.0.0 when it has
    // none) and binds the port. False at the first failing step; the socket
    // is then left for close. A packet socket for send_frame is opened as
    // well where one can be had; without it the endpoint only broadcasts.
    [[nodiscard]] bool open(const char* name, uint16_t port);
    // Closes the socket if there is one.
    void close();
    // One datagram to destination: bytes sent, or -1.
    [[nodiscard]] int send(const void* bytes, size_t length);
    // The same datagram (same UDP ports, IPv4 destination 255.255.255.255)
    // as an Ethernet frame to the hardware address to instead of a
    // link-level broadcast: length, or -1 (also without a packet socket).
    [[nodiscard]] int send_frame(const uint8_t* to, const void* bytes, size_t length);
    // True when send_frame can be tried.
    bool can_send_frames() const { return frames_.ready(); }
    // One waiting datagram (at most 4096 bytes) into buffer: its length, or
    // -1 when none waits, receiving failed or it came from a port other
    // than the endpoint's (that datagram is lost).
    [[nodiscard]] int receive(void* buffer);
    // Reads and passes over every datagram waiting; returns how many.
    size_t discard_waiting();
    // receive after waiting at most microseconds for the socket; -1 when the
    // wait times out or fails (an interrupting signal included).
    [[nodiscard]] int receive_within(void* buffer, uint32_t microseconds);
    // Waits for the socket or standard input within what is left of window
    // (reduced by the time spent, across calls). -2 when console input
    // waits (left unread), -1 when the window passed, 0 when the wait
    // failed, otherwise the result of receive.
    [[nodiscard]] int wait_with_console(void* buffer, timeval* window);

    uint8_t hardware_address[NET_ADDRESS_SIZE];
    int socket = 0;  // 0 or less: nothing to close
    sockaddr_in destination{};
    sockaddr_in last_source{};

private:
    FrameSender frames_;
};

// The endpoints of a client, in "/proc/net/dev" order; owns them.
using EndpointList = std::vector<std::unique_ptr<LinkEndpoint>>;

// Opens one endpoint on port 5000 for every interface of "/proc/net/dev"
// with a non-zero hardware address. Empty when the file or the query socket
// cannot be opened or any hardware-address query fails.
EndpointList discover_endpoints();
// The same over another interface list in the format of "/proc/net/dev".
EndpointList discover_endpoints_from(const char* path);

// The interface name of one "/proc/net/dev" line: its first word up to the
// first ':'. False when the line has no word or the name does not fit
// capacity (at most 15 characters are ever used).
bool interface_name_from_line(const char* line, char* name, size_t capacity);

// "%02X:%02X:%02X:%02X:%02X:%02X" in one shared 32-byte buffer, overwritten
// by every call.
const char* format_hardware_address(const uint8_t* address);
