// Datagrams of the network installation taken from the link: packet
// sockets of one interface in one fanout group, so that each router's
// requests reach one receiver only, the one a program of router addresses
// picks (the kernel's own flow hash is the same for every router: 0.0.0.0
// port 5000 to 255.255.255.255 port 5000). Fragmented datagrams are put
// together by the kernel before the group sees them.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mapping.h"
#include "base/net_packet.h"

// The UDP payload of an IPv4 packet from port 5000 to port 5000, for
// destination 255.255.255.255 or own (network byte order; 0: none): its
// header checksum and, unless the link vouched for it (checksum_known),
// its UDP checksum checked. Null when the packet is anything else; the
// payload's size in *n.
const uint8_t* installation_datagram(const uint8_t* ip, size_t size, uint32_t own, bool checksum_known, size_t* n);

// The receiver the group's program picks for a router not in its table:
// the last four bytes of the address, big-endian, modulo the receivers.
int receiver_of_address(const uint8_t* address, int receivers);

// One receiver of a group. Receives only; closes its socket and unmaps
// its ring when destroyed.
class FrameReceiver {
public:
    static constexpr int kBatch = 32;

    FrameReceiver() = default;
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    // Opens a packet socket on interface, with a ring of frames shared
    // with the kernel, and joins the group: a new group when *group is 0
    // (its id stored there), else that one. Receivers are numbered in the
    // order they join. False (errno set) on failure.
    [[nodiscard]] bool open(const char* interface, int* group);
    // Takes the datagrams of a UDP socket bound to port 5000 instead (not
    // owned; it must outlive the receiver), where no packet socket is to be
    // had.
    void use_udp(int fd);
    // Takes the datagrams waiting, at most kBatch, without waiting; the
    // count (0 when none, -1 on failure). Datagram k: data(k), size(k),
    // valid until the next call, which gives their frames back to the
    // kernel.
    int receive();
    const uint8_t* data(int k) const { return data_[size_t(k)]; }
    size_t size(int k) const { return size_[size_t(k)]; }
    // For poll(2).
    int fd() const { return udp_ >= 0 ? udp_ : socket_.get(); }
    // Sets the group's program: each router of table (address, receiver)
    // to its receiver, the others as receiver_of_address. False (errno
    // set) when the kernel refuses it.
    [[nodiscard]] bool set_program(const std::vector<std::pair<std::array<uint8_t, NET_ADDRESS_SIZE>, int>>& table);

private:
    int receive_udp();
    int receive_ring();

    base::Fd socket_;
    // The ring: frames_ frames of kFrameSize bytes; next_ the next the
    // kernel fills, taken_ those from next_ - taken_ handed out.
    static constexpr size_t kFrameSize = 8192;
    base::Mapping ring_;
    unsigned frames_ = 0;
    unsigned next_ = 0;
    unsigned taken_ = 0;
    int udp_ = -1;
    uint32_t own_ = 0;
    struct Slot {
        uint8_t bytes[NET_PACKET_SIZE + 64];
        sockaddr_storage from;
        iovec piece;
    };
    std::vector<Slot> slots_;
    std::vector<mmsghdr> messages_;
    const uint8_t* data_[kBatch] = {};
    size_t size_[kBatch] = {};
};
