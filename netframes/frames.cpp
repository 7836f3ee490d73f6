/*
 * Wraps UDP payloads in hand-built IPv4 packets and sends them through a packet socket; the IP
 * destination is the broadcast address, while the caller names the link-layer destination.
 * FrameSender::open has to succeed first, since it supplies the socket, interface index and MTU.
 * After that, queue builds a datagram's fragments in a kept slot and flush hands the filled slots
 * to the kernel as one batch.
 */
#include "netframes/frames.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/net_sys.h"

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;

void put16(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}

// sendmmsg(2) of count messages; the number sent or -1.
[[nodiscard]] int send_messages(int fd, mmsghdr* messages, unsigned count) {
    return sendmmsg(fd, messages, count, 0);
}

}  // namespace

// sum brings in words already added up, as a plain number in host order, so that one checksum can
// span separate buffers. With sum 0, the bytes 01 02 03 make the words 0x0102 and 0x0300, together
// 0x0402, and the result is 0xfbfd.
uint16_t internet_checksum(const uint8_t* bytes, size_t n, uint32_t sum) {
    // Eight bytes at a time in the machine's order, the carries added back
    // in: the one's complement sum of the 16-bit words in either byte
    // order is the other's with its bytes swapped. A last odd byte is the
    // high byte of a word padded with zero, in network order.
    uint64_t total = 0;
    auto add = [&total](uint64_t word) {
        total += word;
        // A total smaller than the word just added has wrapped past 64 bits; the lost carry counts
        // as 1.
        if (total < word) ++total;
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        add(word);
    }
    if (i < n) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, n - i);
        add(word);
    }
    // Each width is folded twice because the first fold can carry again: two 32-bit halves may
    // need 33 bits, two 16-bit halves 17.
    total = (total & 0xffffffff) + (total >> 32);
    total = (total & 0xffffffff) + (total >> 32);
    total = (total & 0xffff) + (total >> 16);
    total = (total & 0xffff) + (total >> 16);
    uint16_t folded = uint16_t(total);
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) folded = uint16_t(folded << 8 | folded >> 8);
    uint64_t result = uint64_t(folded) + sum;
    while (result >> 16) result = (result & 0xffff) + (result >> 16);
    return uint16_t(~result);
}

bool build_fragments(const uint8_t* payload, size_t n, uint32_t source, uint16_t id, int mtu, Fragments* out) {
    if (n > size_t(NET_PACKET_SIZE) || mtu < 576) return false;
    // IP fragment offsets count units of 8 bytes, so every part but the last must be a multiple of
    // 8: MTU 1500 gives 1480, MTU 576 gives 552 and not 556.
    size_t per_fragment = (size_t(mtu) - kIpHeader) & ~size_t(7);
    size_t datagram = kUdpHeader + n;
    size_t count = (datagram + per_fragment - 1) / per_fragment;
    if (count > size_t(Fragments::kMax)) return false;
    // The UDP datagram is laid out once, after room for the first IP
    // header; every later fragment gets its own header in front of its part.
    uint8_t udp[kUdpHeader];
    put16(udp, NETINSTALL_PORT);
    put16(udp + 2, NETINSTALL_PORT);
    put16(udp + 4, uint16_t(datagram));
    put16(udp + 6, 0);
    uint32_t destination = htonl(INADDR_BROADCAST);
    uint8_t pseudo[12];
    std::memcpy(pseudo, &source, 4);
    std::memcpy(pseudo + 4, &destination, 4);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_UDP;
    put16(pseudo + 10, uint16_t(datagram));
    // Inverting a finished checksum gives back its plain sum, which chains pseudo header, UDP
    // header and payload. The UDP checksum field must still be zero here.
    uint32_t partial = uint16_t(~internet_checksum(pseudo, sizeof pseudo));
    partial += uint16_t(~internet_checksum(udp, sizeof udp));
    uint16_t sum = internet_checksum(payload, n, partial);
    // Zero in this field means that no checksum was computed, so a computed zero goes out as its
    // one's complement equal, 0xffff.
    put16(udp + 6, sum == 0 ? 0xffff : sum);

    uint8_t* at = out->storage;
    size_t offset = 0;
    out->count = int(count);
    for (size_t k = 0; k < count; ++k) {
        size_t part = datagram - offset < per_fragment ? datagram - offset : per_fragment;
        uint8_t* header = at;
        std::memset(header, 0, kIpHeader);
        header[0] = 0x45;
        put16(header + 2, uint16_t(kIpHeader + part));
        put16(header + 4, id);
        // 0x2000 is the more-fragments flag. A 1481-byte datagram at MTU 1500 gets 0x2000 in its
        // first header and 185 (1480 / 8) in its second.
        put16(header + 6, uint16_t((k + 1 < count ? 0x2000 : 0) | (offset / 8)));
        header[8] = 64;
        header[9] = IPPROTO_UDP;
        std::memcpy(header + 12, &source, 4);
        std::memcpy(header + 16, &destination, 4);
        // Filled in last: it covers the other header fields, and its own bytes must be zero while
        // summing.
        put16(header + 10, internet_checksum(header, kIpHeader));
        uint8_t* body = header + kIpHeader;
        // Only the first part carries the UDP header; the part at offset 1480 starts at payload
        // byte 1472.
        size_t from_udp = offset < kUdpHeader ? kUdpHeader - offset : 0;
        if (from_udp > part) from_udp = part;
        if (from_udp > 0) std::memcpy(body, udp + offset, from_udp);
        std::memcpy(body + from_udp, payload + (offset + from_udp - kUdpHeader), part - from_udp);
        // The packet points into out->storage, which must stay in place until it is sent.
        out->packets[k].iov_base = header;
        out->packets[k].iov_len = kIpHeader + part;
        at += kIpHeader + part;
        offset += part;
    }
    return true;
}

bool FrameSender::open(const char* interface, uint16_t first, uint16_t step) {
    // Protocol 0: the socket sends only and is handed no frames.
    socket_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) return false;
    bool known = base::query_interface_index(socket_.get(), interface, &index_) &&
                 base::query_mtu(socket_.get(), interface, &mtu_);
    if (known && mtu_ < 576) {
        errno = EMSGSIZE;
        known = false;
    }
    if (!known) {
        // A sender that cannot send holds no socket: ready() says so.
        int error = errno;
        socket_.reset();
        errno = error;
        return false;
    }
    in_addr address{};
    // An interface without an IPv4 address is accepted; source_ then keeps its value.
    if (base::query_ipv4_address(socket_.get(), interface, &address)) source_ = address.s_addr;
    id_ = first;
    step_ = step;
    return true;
}

bool FrameSender::send(const uint8_t* to, const uint8_t* datagram, size_t n) {
    return queue(to, datagram, n) && flush();
}

bool FrameSender::queue(const uint8_t* to, const uint8_t* datagram, size_t n) {
    // flush empties the queue even when it fails, so a slot is free either way; the new datagram
    // is still queued and the failure reported.
    bool flushed = count_ < kQueued || flush();
    Kept& kept = kept_[size_t(count_)];
    // Stepping comes before use: first 10 and step 2 give 12, then 14, wrapping at 65536.
    id_ = uint16_t(id_ + step_);
    if (!build_fragments(datagram, n, source_, id_, mtu_, &kept.fragments)) {
        errno = EMSGSIZE;
        return false;
    }
    std::memcpy(kept.to, to, ETH_ALEN);
    ++count_;
    return flushed;
}

bool FrameSender::flush() {
    mmsghdr messages[kQueued * Fragments::kMax];
    sockaddr_ll links[kQueued];
    unsigned total = 0;
    for (int d = 0; d < count_; ++d) {
        Kept& kept = kept_[size_t(d)];
        sockaddr_ll& link = links[d];
        link = {};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = index_;
        link.sll_halen = ETH_ALEN;
        std::memcpy(link.sll_addr, kept.to, ETH_ALEN);
        for (int k = 0; k < kept.fragments.count; ++k) {
            mmsghdr& message = messages[total++];
            message = {};
            message.msg_hdr.msg_name = &link;
            message.msg_hdr.msg_namelen = sizeof link;
            message.msg_hdr.msg_iov = &kept.fragments.packets[k];
            message.msg_hdr.msg_iovlen = 1;
        }
    }
    // Cleared before sending, so after an error the unsent rest is dropped, not retried.
    count_ = 0;
    unsigned sent = 0;
    while (sent < total) {
        int r = send_messages(socket_.get(), messages + sent, total - sent);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // sendmmsg may take fewer messages than offered; the loop resumes after the last one
        // taken.
        sent += unsigned(r);
    }
    return true;
}
