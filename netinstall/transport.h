// The stop-and-wait request-and-reply channel over the broadcast endpoints,
// and the client that owns the endpoints and the conversation.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/net_packet.h"
#include "netinstall/link_endpoint.h"

// One conversation's counters and addresses. The wire carries the counters'
// low 16 bits; comparisons take the 16-bit field against the full counter.
struct LinkState {
    uint32_t sent_sequence = 0;
    uint32_t received_sequence = 0;
    uint8_t own_address[NET_ADDRESS_SIZE] = {};
    uint8_t peer_address[NET_ADDRESS_SIZE] = {};
    // How requests reach the peer once it is known (send_request): as
    // frames to its hardware address, unless frames is off (every request a
    // link-level broadcast) or frames went unanswered.
    bool frames = true;
    bool frames_answered = false;     // a request sent as a frame was answered
    uint32_t frames_unanswered = 0;   // frame tries unanswered before any was

    // Starts a conversation's way of sending afresh (frames stays).
    void reset_route();

    // Both counters to 0; the addresses stay.
    void reset();
    // Writes the header of a request with payload_length bytes: the next
    // sequence, the acknowledgement of the last accepted packet, own and
    // peer address.
    void stamp(NetPacket& packet, uint16_t payload_length);
    // True when the n received bytes form a packet of this conversation:
    // complete, not the client's own, addressed to it (or, while no peer is
    // known, to nobody) and from the peer once it is known.
    bool is_valid(const NetPacket& packet, int n) const;
    // is_valid, acknowledging nothing beyond sent_sequence and numbered
    // received_sequence + 1; then counts it as received.
    bool accept(const NetPacket& packet, int n);
};

// Wall-clock microseconds; 0 when the clock cannot be read.
int64_t now_microseconds();

// Waits up to microseconds for a datagram that link accepts; its byte
// count, or -1. Refused datagrams never extend the wait.
int await_accepted(LinkEndpoint& endpoint, LinkState& link, NetPacket& reply, uint32_t microseconds);

// Frame tries that go unanswered, none answered before, after which a
// conversation sends only broadcasts.
inline constexpr uint32_t NET_FRAME_TRIES = 3;

// Sends try number attempt (0 for the first) of the stamped request
// through endpoint: as a frame to the peer's hardware address when the
// peer is known, the endpoint has a packet socket, link.frames is on, the
// conversation has not given frames up, and attempt is even; otherwise as
// a link-level broadcast, so that the retry after an unanswered frame is
// a broadcast. The datagram is the same either way. Bytes sent or -1;
// *framed says how it went.
int send_request(LinkEndpoint& endpoint, const LinkState& link, const NetPacket& request, int attempt, bool* framed);
// Counts the answer (answered) or silence after a try that send_request
// sent as a frame: one answer keeps frames for the conversation, and
// NET_FRAME_TRIES silences before any answer give them up.
void note_frame_try(LinkState& link, bool answered);

// Sends the stamped request and waits for an accepted reply, up to tries
// times with microseconds each (send_request chooses how each try goes);
// the reply's byte count, or -1 (at once when a send is short).
int exchange(LinkEndpoint& endpoint, LinkState& link, const NetPacket& request, NetPacket& reply,
             uint32_t microseconds, int tries);

class FileReceiver;

// The network installation client: its endpoints, the conversation with the
// server and the file being received. Never copied.
class NetInstallClient {
public:
    // Builds the endpoint list (discover_endpoints).
    NetInstallClient();
    // Releases the file receiver and every endpoint.
    ~NetInstallClient();
    NetInstallClient(const NetInstallClient&) = delete;
    NetInstallClient& operator=(const NetInstallClient&) = delete;

    // Starts a conversation: the request with payload_length bytes through
    // every endpoint (each copy from that endpoint's address, sequence 1),
    // a fresh one-second reply window; every 60th call rebuilds the
    // endpoint list first. False when a send failed.
    bool broadcast(NetPacket& packet, uint16_t payload_length);
    // Waits within the reply window for the first accepted reply addressed
    // to the client whose payload begins with the 4-character type; taking
    // it fixes the endpoint and the server. False when the window passed.
    bool await_offer(NetPacket& reply, const char* type);

    // At least one endpoint.
    bool has_interfaces() const { return !endpoints_.empty(); }
    // Number of endpoints.
    uint32_t endpoint_count() const { return uint32_t(endpoints_.size()); }
    // Hardware address text of endpoint index, or null past the end.
    const char* interface_address_text(uint32_t index) const;
    // Hardware address text of the server.
    const char* server_address_text() const;
    // Off: every request goes as a link-level broadcast, as clients did
    // before frames to the server (default on).
    void set_frames(bool on) { link_.frames = on; }

    // Asks "DRVR" once a second until a server offers drivers, then takes
    // the driver file's header; false without endpoints or header.
    bool fetch_drivers();
    // Broadcasts "DSCV" until an offer is taken and acknowledged; keep is
    // the offer's wish to keep the old configuration. False only without
    // endpoints.
    bool find_server(const char* line1, const char* line2, const char* label, bool* keep);
    // "STRT"; true when the server answered.
    bool start_transfer();
    // Asks for the next file's header; true with its name (cut to capacity,
    // either may be absent) and announced size when one came.
    bool next_file(char* name, size_t capacity, int32_t* size);
    // True when the name of the last header did not fit the buffer given to
    // next_file (the name there is cut).
    bool name_was_cut() const { return name_cut_; }
    // The name in the current file's header (cut to 80 characters), or the
    // empty text when there is none.
    const char* file_name() const;
    // Data of the current file: bytes delivered, 0 at its end, -1 on failure.
    int read(void* buffer, size_t capacity);
    // Sends "WTRM" every second until the server answers "TERM" or console
    // input waits.
    void wait_for_termination();

    // The conversation's state, for inspection.
    const LinkState& link() const { return link_; }
    // Index of the endpoint the server answered through, or -1.
    int32_t selected_endpoint() const { return selected_endpoint_; }

private:
    LinkEndpoint* selected() const;
    // Clears request, writes the text of length bytes, stamps it and
    // exchanges it through the selected endpoint.
    int request(const char* text, uint16_t length, NetPacket& reply, int tries);

    EndpointList endpoints_;
    int32_t selected_endpoint_ = -1;
    LinkState link_;
    std::unique_ptr<FileReceiver> current_file_;
    uint32_t broadcast_count_ = 0;
    timeval reply_window_{0, 0};
    bool name_cut_ = false;
};
