#include "netframes/receive.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "base/net_sys.h"
#include "netframes/frames.h"

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
// Instructions of the program before and after the table, and of each
// router in it; the kernel takes at most BPF_MAXINSNS.
constexpr size_t kProgramFrame = 6;
constexpr size_t kPerRouter = 5;
constexpr size_t kMaxRouters = (BPF_MAXINSNS - kProgramFrame) / kPerRouter;
// The ring: blocks of 64 KiB, eight frames each, 256 frames in all, room
// for the bursts of many routers at once. A frame holds the largest
// datagram taken (NET_PACKET_SIZE and its headers) after the kernel's own
// header and link address.
constexpr unsigned kRingBlockSize = 1 << 16;
constexpr unsigned kRingBlocks = 32;

uint16_t get16(const uint8_t* at) { return uint16_t(at[0] << 8 | at[1]); }
uint32_t get32(const uint8_t* at) { return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3]; }

[[nodiscard]] bool set_option(int fd, int level, int name, const void* value, socklen_t size) {
    return setsockopt(fd, level, name, value, size) == 0;
}

// Does not wait: with nothing queued it returns -1 and EAGAIN, which the callers turn into 0.
[[nodiscard]] int receive_messages(int fd, mmsghdr* messages, unsigned count) {
    return recvmmsg(fd, messages, count, MSG_DONTWAIT, nullptr);
}

sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
// when_true and when_false count the instructions to skip, so 0 goes on with the next one.
sock_filter jump(uint16_t code, uint32_t k, uint8_t when_true, uint8_t when_false) {
    return sock_filter{code, when_true, when_false, k};
}

}  // namespace

// Checks one IPv4 packet and returns its UDP payload, or null when it is not an installation
// datagram. The result points into ip, and n is set only on success. own is in network byte order,
// with 0 for no address.
const uint8_t* installation_datagram(const uint8_t* ip, size_t size, uint32_t own, bool checksum_known, size_t* n) {
    if (size < kIpHeader + kUdpHeader || ip[0] >> 4 != 4) return nullptr;
    size_t header = size_t(ip[0] & 15) * 4;
    size_t total = get16(ip + 2);
    // total may be less than size, since Ethernet pads short frames; from here on total and not
    // size bounds the datagram.
    if (header < kIpHeader || total > size || total < header + kUdpHeader) return nullptr;
    // The mask covers the more-fragments flag and the offset, so any fragment is refused, while
    // the don't-fragment bit may be set.
    if (ip[9] != IPPROTO_UDP || (get16(ip + 6) & 0x3fff) != 0) return nullptr;
    // The sum includes the header's checksum field, so a correct header gives 0.
    if (internet_checksum(ip, header) != 0) return nullptr;
    uint32_t destination;
    std::memcpy(&destination, ip + 16, 4);
    // Without the test for 0 a receiver that has no address would take packets sent to 0.0.0.0.
    if (destination != htonl(INADDR_BROADCAST) && (own == 0 || destination != own)) return nullptr;
    const uint8_t* udp = ip + header;
    size_t length = get16(udp + 4);
    if (get16(udp) != NETINSTALL_PORT || get16(udp + 2) != NETINSTALL_PORT) return nullptr;
    if (length < kUdpHeader || length > total - header) return nullptr;
    // A checksum field of 0 means that the sender computed none, so there is nothing to compare.
    if (!checksum_known && get16(udp + 6) != 0) {
        uint8_t pseudo[12];
        // One copy takes both the source and the destination address, which stand side by side in
        // the IP header.
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = IPPROTO_UDP;
        pseudo[10] = uint8_t(length >> 8);
        pseudo[11] = uint8_t(length);
        // The complement is undone so that the pseudo header's sum can start the one over the
        // datagram.
        uint32_t sum = uint16_t(~internet_checksum(pseudo, sizeof pseudo));
        if (internet_checksum(udp, length, sum) != 0) return nullptr;
    }
    *n = length - kUdpHeader;
    return udp + kUdpHeader;
}

// Gives the same choice as the last two instructions of set_program() for an address outside its
// table, provided receivers is the number of sockets in the group. Last bytes 00 00 00 0a and 4
// receivers give 2. receivers must not be 0.
int receiver_of_address(const uint8_t* address, int receivers) {
    return int(get32(address + 2) % uint32_t(receivers));
}

bool FrameReceiver::open(const char* interface, int* group) {
    socket_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) return false;
    int index = 0;
    if (!base::query_interface_index(socket_.get(), interface, &index)) return false;
    in_addr address{};
    if (base::query_ipv4_address(socket_.get(), interface, &address)) own_ = address.s_addr;
    // The kernel writes each frame into the ring and the thread reads it
    // there: no call per datagram, and none to find the ring empty.
    int version = TPACKET_V2;
    if (!set_option(socket_.get(), SOL_PACKET, PACKET_VERSION, &version, sizeof version)) return false;
    tpacket_req ring{};
    ring.tp_block_size = kRingBlockSize;
    ring.tp_block_nr = kRingBlocks;
    ring.tp_frame_size = unsigned(kFrameSize);
    ring.tp_frame_nr = kRingBlocks * (kRingBlockSize / unsigned(kFrameSize));
    if (!set_option(socket_.get(), SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring)) return false;
    ring_ = base::Mapping::map(socket_.get(), size_t(kRingBlockSize) * kRingBlocks, PROT_READ | PROT_WRITE,
                               MAP_SHARED);
    if (!ring_.valid()) return false;
    frames_ = ring.tp_frame_nr;
    next_ = 0;
    taken_ = 0;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = index;
    if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) return false;
    int kind = PACKET_FANOUT_CBPF | PACKET_FANOUT_FLAG_DEFRAG;
    int join = *group == 0 ? (kind | PACKET_FANOUT_FLAG_UNIQUEID) << 16 : (*group & 0xffff) | kind << 16;
    if (!set_option(socket_.get(), SOL_PACKET, PACKET_FANOUT, &join, sizeof join)) return false;
    if (*group == 0) {
        int joined = 0;
        socklen_t size = sizeof joined;
        if (getsockopt(socket_.get(), SOL_PACKET, PACKET_FANOUT, &joined, &size) != 0) return false;
        *group = joined & 0xffff;
    }
    return true;
}

void FrameReceiver::use_udp(int fd) {
    udp_ = fd;
    slots_.resize(kBatch);
    messages_.resize(kBatch);
    for (size_t k = 0; k < slots_.size(); ++k) {
        Slot& slot = slots_[k];
        slot.piece = {slot.bytes, sizeof slot.bytes};
        messages_[k] = {};
        messages_[k].msg_hdr.msg_name = &slot.from;
        messages_[k].msg_hdr.msg_iov = &slot.piece;
        messages_[k].msg_hdr.msg_iovlen = 1;
    }
}

int FrameReceiver::receive_udp() {
    for (mmsghdr& message : messages_) message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    int received = receive_messages(udp_, messages_.data(), unsigned(kBatch));
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    int kept = 0;
    for (int k = 0; k < received; ++k) {
        Slot& slot = slots_[size_t(k)];
        const auto* from = reinterpret_cast<const sockaddr_in*>(&slot.from);
        size_t n = messages_[size_t(k)].msg_len;
        if (from->sin_family != AF_INET || from->sin_port != htons(NETINSTALL_PORT) || n < NET_ADDRESS_SIZE) continue;
        data_[size_t(kept)] = slot.bytes;
        size_[size_t(kept)] = n;
        ++kept;
    }
    return kept;
}

int FrameReceiver::receive_ring() {
    auto* base = static_cast<uint8_t*>(ring_.data());
    auto frame = [&](unsigned k) { return reinterpret_cast<tpacket2_hdr*>(base + size_t(k % frames_) * kFrameSize); };
    // The frames handed out last time go back to the kernel, in order.
    for (; taken_ > 0; --taken_)
        __atomic_store_n(&frame(next_ + frames_ - taken_)->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    int kept = 0;
    while (taken_ < unsigned(kBatch)) {
        tpacket2_hdr* header = frame(next_);
        uint32_t status = __atomic_load_n(&header->tp_status, __ATOMIC_ACQUIRE);
        if (!(status & TP_STATUS_USER)) break;
        next_ = (next_ + 1) % frames_;
        ++taken_;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<uint8_t*>(header) +
                                                               TPACKET_ALIGN(sizeof(tpacket2_hdr)));
        // Frames to this machine or to all; never those it sends, nor
        // another machine's that reach it on a flooding bridge; and whole.
        if (link->sll_pkttype != PACKET_HOST && link->sll_pkttype != PACKET_BROADCAST) continue;
        if (link->sll_halen != NET_ADDRESS_SIZE || header->tp_snaplen != header->tp_len) continue;
        if (size_t(header->tp_net) + header->tp_snaplen > kFrameSize) continue;
        // A packet from this machine's own stack whose checksum the link
        // has yet to fill in, or one the link checked already.
        bool checksum_known = (status & (TP_STATUS_CSUMNOTREADY | TP_STATUS_CSUM_VALID)) != 0;
        size_t n = 0;
        const uint8_t* datagram = installation_datagram(reinterpret_cast<uint8_t*>(header) + header->tp_net,
                                                        header->tp_snaplen, own_, checksum_known, &n);
        if (!datagram || n > size_t(NET_PACKET_SIZE)) continue;
        data_[size_t(kept)] = datagram;
        size_[size_t(kept)] = n;
        ++kept;
    }
    return kept;
}

int FrameReceiver::receive() {
    if (udp_ >= 0) return receive_udp();
    if (!ring_.valid()) return -1;
    // A batch of frames none of which is a datagram of ours says nothing
    // of what follows it.
    int kept = receive_ring();
    while (kept == 0 && taken_ == unsigned(kBatch)) kept = receive_ring();
    return kept;
}

// Needs open() first, as the program belongs to the group that the socket joined. It replaces the
// one set before, for all sockets of the group. Of two entries with the same address the first
// wins.
bool FrameReceiver::set_program(const std::vector<std::pair<std::array<uint8_t, NET_ADDRESS_SIZE>, int>>& table) {
    // The source address of the frame: bytes 0 and 1 kept in M[0], 2 to 5
    // in M[1]; each router in the table compared in turn; the others by
    // the last four bytes, which the kernel takes modulo the receivers.
    const uint32_t source = uint32_t(SKF_LL_OFF) + 6;
    std::vector<sock_filter> program;
    program.push_back(statement(BPF_LD | BPF_H | BPF_ABS, source));
    program.push_back(statement(BPF_ST, 0));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, source + 2));
    program.push_back(statement(BPF_ST, 1));
    // Routers beyond the limit are not refused; they fall to the choice by the last four bytes.
    size_t routers = table.size() < kMaxRouters ? table.size() : kMaxRouters;
    for (size_t k = 0; k < routers; ++k) {
        const auto& a = table[k].first;
        program.push_back(statement(BPF_LD | BPF_MEM, 1));
        // On a mismatch 3 instructions are skipped, which lands on the next router's first; the
        // jump below skips 1 to the same place. Adding an instruction to this block means changing
        // both counts and kPerRouter.
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, get32(a.data() + 2), 0, 3));
        program.push_back(statement(BPF_LD | BPF_MEM, 0));
        program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, get16(a.data()), 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, uint32_t(table[k].second)));
    }
    program.push_back(statement(BPF_LD | BPF_MEM, 1));
    program.push_back(statement(BPF_RET | BPF_A, 0));
    // Points into program, which therefore has to live until the call returns; the kernel makes
    // its own copy.
    sock_fprog fprog{uint16_t(program.size()), program.data()};
    return set_option(socket_.get(), SOL_PACKET, PACKET_FANOUT_DATA, &fprog, sizeof fprog);
}
