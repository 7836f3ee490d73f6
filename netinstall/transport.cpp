#include "netinstall/transport.h"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netinstall/protocol.h"

namespace {

// Counted in calls of broadcast, not in seconds.
constexpr int kRediscoveryInterval = 60;

}  // namespace

void LinkState::reset() {
    sent_sequence = 0;
    received_sequence = 0;
}

// Call once per request, not per try: each call uses up a sequence number. Counting before writing
// makes the first request after reset number 1.
void LinkState::stamp(NetPacket& packet, uint16_t payload_length) {
    packet.set_length(payload_length);
    packet.set_acknowledgement(uint16_t(received_sequence));
    ++sent_sequence;
    packet.set_sequence(uint16_t(sent_sequence));
    std::memcpy(packet.source(), own_address, NET_ADDRESS_SIZE);
    std::memcpy(packet.destination(), peer_address, NET_ADDRESS_SIZE);
}

void LinkState::reset_route() {
    frames_answered = false;
    frames_unanswered = 0;
}

bool LinkState::is_valid(const NetPacket& packet, int n) const {
    // The size test comes first, so the header fields are read only when a whole header has
    // arrived.
    if (n < NET_HEADER_SIZE) return false;
    if (n - NET_HEADER_SIZE != packet.length()) return false;
    if (net_address_equal(packet.source(), own_address)) return false;
    // A zero destination passes only while the peer is unknown; once it is known, packets must
    // name this client.
    if (!net_address_is_zero(packet.destination())) {
        if (!net_address_equal(packet.destination(), own_address)) return false;
    } else if (!net_address_is_zero(peer_address)) {
        return false;
    }
    return net_address_is_zero(peer_address) || net_address_equal(packet.source(), peer_address);
}

bool LinkState::accept(const NetPacket& packet, int n) {
    if (!is_valid(packet, n)) return false;
    if (packet.acknowledgement() > sent_sequence) return false;
    // With received_sequence 4 only number 5 passes: a repeated 4 and an early 6 are both refused,
    // and the counter stays.
    if (packet.sequence() != uint64_t(received_sequence) + 1) return false;
    ++received_sequence;
    return true;
}

int64_t now_microseconds() {
    timeval now;
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

int await_accepted(LinkEndpoint& endpoint, LinkState& link, NetPacket& reply, uint32_t microseconds) {
    int64_t deadline = now_microseconds() + microseconds;
    int64_t left = microseconds;
    for (;;) {
        int n = endpoint.receive_within(reply.bytes, uint32_t(left));
        if (link.accept(reply, n)) return n;
        // Measured against the fixed deadline: if a datagram is refused after 300000 of 1000000
        // microseconds, the next receive gets 700000. On -1, reply may hold a refused datagram.
        left = deadline - now_microseconds();
        if (left <= 0) return -1;
    }
}

int send_request(LinkEndpoint& endpoint, const LinkState& link, const NetPacket& request, int attempt, bool* framed) {
    size_t size = size_t(request.wire_size());
    *framed = link.frames && attempt % 2 == 0 && !net_address_is_zero(link.peer_address) &&
              endpoint.can_send_frames() && (link.frames_answered || link.frames_unanswered < NET_FRAME_TRIES);
    if (*framed) return endpoint.send_frame(link.peer_address, request.bytes, size);
    return endpoint.send(request.bytes, size);
}

// After one answer, later silences are no longer counted, so frames stay in use until reset_route.
// Before that, silent tries add up across exchanges: attempts 0, 2 and 4 of one exchange can use
// up all three.
void note_frame_try(LinkState& link, bool answered) {
    if (answered)
        link.frames_answered = true;
    else if (!link.frames_answered)
        ++link.frames_unanswered;
}

int exchange(LinkEndpoint& endpoint, LinkState& link, const NetPacket& request, NetPacket& reply,
             uint32_t microseconds, int tries) {
    int size = request.wire_size();
    for (int i = 0; i < tries; ++i) {
        bool framed;
        // Each try sends the same stamped bytes, sequence included, so a retry is no new request
        // to the counters.
        if (send_request(endpoint, link, request, i, &framed) != size) return -1;
        int n = await_accepted(endpoint, link, reply, microseconds);
        // A reply after a broadcast retry may answer the frame before it;
        // only a frame's own try counts for the frames.
        if (framed) note_frame_try(link, n >= 0);
        if (n >= 0) return n;
    }
    return -1;
}

NetInstallClient::NetInstallClient() : endpoints_(discover_endpoints()) {}

// Defined here because the header only declares FileReceiver, and unique_ptr needs the full type
// to delete it. Members go in reverse order, so the receiver is destroyed before the endpoints it
// refers to.
NetInstallClient::~NetInstallClient() = default;

// The pointer is borrowed and lasts until broadcast rebuilds the list.
LinkEndpoint* NetInstallClient::selected() const {
    if (selected_endpoint_ < 0 || size_t(selected_endpoint_) >= endpoints_.size()) return nullptr;
    return endpoints_[size_t(selected_endpoint_)].get();
}

bool NetInstallClient::broadcast(NetPacket& packet, uint16_t payload_length) {
    if (++broadcast_count_ == kRediscoveryInterval) {
        // Interfaces that appeared meanwhile are picked up here, never in
        // the middle of a conversation. The file of the last conversation
        // goes first: it refers to an endpoint of the old list.
        current_file_.reset();
        endpoints_.clear();
        endpoints_ = discover_endpoints();
        broadcast_count_ = 0;
    }
    reply_window_ = timeval{1, 0};
    selected_endpoint_ = -1;
    link_.reset();
    link_.reset_route();
    std::memset(link_.peer_address, 0, NET_ADDRESS_SIZE);
    for (auto& endpoint : endpoints_) {
        // What waits was sent before this broadcast and cannot answer it:
        // a late reply of an earlier conversation numbered 1 and
        // addressed to this router (a second offer, say) would take the
        // new offer's place in the reply window, and the offer would be
        // passed over as a repeat: a second lost.
        (void)endpoint->discard_waiting();
        std::memcpy(link_.own_address, endpoint->hardware_address, NET_ADDRESS_SIZE);
        link_.stamp(packet, payload_length);
        link_.reset();
        if (endpoint->send(packet.bytes, size_t(packet.wire_size())) < 0) return false;
    }
    return true;
}

bool NetInstallClient::await_offer(NetPacket& reply, const char* type) {
    for (;;) {
        fd_set readable;
        int ready;
        do {
            FD_ZERO(&readable);
            int top = -1;
            for (auto& endpoint : endpoints_) {
                FD_SET(endpoint->socket, &readable);
                top = std::max(top, endpoint->socket);
            }
            // Linux lowers the window by the time spent, also when a
            // signal interrupts, so all waits share the one second.
            ready = select(top + 1, &readable, nullptr, nullptr, &reply_window_);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
        for (size_t i = 0; i < endpoints_.size(); ++i) {
            LinkEndpoint& endpoint = *endpoints_[i];
            if (!FD_ISSET(endpoint.socket, &readable)) continue;
            int n;
            while ((n = endpoint.receive(reply.bytes)) > 0) {
                std::memset(link_.peer_address, 0, NET_ADDRESS_SIZE);
                std::memcpy(link_.own_address, endpoint.hardware_address, NET_ADDRESS_SIZE);
                // Addressed to nobody: another client's broadcast, heard
                // because it floods the segment. Counting it would take
                // the place of this client's own offer, and cost every
                // router that starts beside another one a second.
                if (link_.is_valid(reply, n) && net_address_is_zero(reply.destination()))
                    continue;
                // Acceptance comes next: it counts the packet even when
                // the tests after it pass over it.
                if (!link_.accept(reply, n)) continue;
                if (reply.length() == 0) continue;
                if (reply.length() < 4 || std::memcmp(reply.payload(), type, 4) != 0) continue;
                selected_endpoint_ = int32_t(i);
                std::memcpy(link_.peer_address, reply.source(), NET_ADDRESS_SIZE);
                return true;
            }
        }
    }
}

const char* NetInstallClient::interface_address_text(uint32_t index) const {
    if (index >= endpoints_.size()) return nullptr;
    return format_hardware_address(endpoints_[index]->hardware_address);
}

const char* NetInstallClient::server_address_text() const {
    return format_hardware_address(link_.peer_address);
}
