// Datagrams of the network installation as Ethernet frames to one
// machine's hardware address: the UDP datagram (port 5000 to port 5000,
// IPv4 destination 255.255.255.255, as a peer without an address takes it)
// cut into fragments that fit the link's MTU, so that a switch hands them
// to that machine alone. The server's replies to a router and the router's
// requests to the server both go this way.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/fd.h"
#include "base/net_packet.h"

// The IPv4 fragments of one UDP datagram, each a complete IP packet.
struct Fragments {
    static constexpr int kMax = 16;
    int count = 0;
    iovec packets[kMax];
    uint8_t storage[kMax * 28 + NET_PACKET_SIZE + 8];
};

// Builds the fragments of a UDP datagram carrying payload (n bytes, at
// most 4096) from source (network byte order) with the given IP id, for a
// link of the given MTU (576 or more). False when it does not fit.
bool build_fragments(const uint8_t* payload, size_t n, uint32_t source, uint16_t id, int mtu, Fragments* out);

// The Internet checksum of bytes, starting from sum (not yet folded).
uint16_t internet_checksum(const uint8_t* bytes, size_t n, uint32_t sum = 0);

// A packet socket on one interface that sends fragments to a hardware
// address. Receives nothing; closes its socket when destroyed.
class FrameSender {
public:
    // Opens the socket on interface; false (errno set) when there is no
    // packet socket to be had. IP ids are first, first + step, ... so that
    // senders side by side use ids of their own.
    [[nodiscard]] bool open(const char* interface, uint16_t first = 0, uint16_t step = 1);
    // Sends the datagram to the hardware address (6 bytes); false when a
    // fragment could not be sent (errno set).
    [[nodiscard]] bool send(const uint8_t* to, const uint8_t* datagram, size_t n);
    [[nodiscard]] bool send(const std::array<uint8_t, NET_ADDRESS_SIZE>& to, const uint8_t* datagram, size_t n) {
        return send(to.data(), datagram, n);
    }
    // Builds the fragments of the datagram for to and keeps them for
    // flush, which it calls first when kQueued are kept; false as send.
    [[nodiscard]] bool queue(const uint8_t* to, const uint8_t* datagram, size_t n);
    // Sends the fragments of every datagram kept, in as few calls as the
    // kernel takes them; false when one could not be sent (errno set).
    [[nodiscard]] bool flush();
    static constexpr int kQueued = 32;
    // True once open has succeeded.
    bool ready() const { return socket_.valid(); }

private:
    base::Fd socket_;
    int index_ = 0;
    int mtu_ = 1500;
    uint32_t source_ = 0;
    uint16_t id_ = 0;
    uint16_t step_ = 1;
    struct Kept {
        uint8_t to[NET_ADDRESS_SIZE];
        Fragments fragments;
    };
    std::vector<Kept> kept_ = std::vector<Kept>(kQueued);
    int count_ = 0;
};
