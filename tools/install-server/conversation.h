// One client's conversation with the installation server: the sequence
// rules and what the server answers to each request.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "base/net_packet.h"
#include "options.h"

using HardwareAddress = std::array<uint8_t, NET_ADDRESS_SIZE>;

// What a reply meant, for the server's event lines.
enum class ServerEvent { none, found, started, file_started, file_done, file_failed, list_over, terminated };

// The conversation a broadcast request opened. The driver conversation
// serves the driver package alone, the installation conversation the list.
class Conversation {
public:
    Conversation(const ServerOptions& options, const HardwareAddress& server, const HardwareAddress& client,
                 bool drivers);

    // Answers the broadcast that opened the conversation ("OFDR" or
    // "OFFR"), numbered 1 and acknowledging nothing.
    void offer(NetPacket& reply);
    // Answers a request addressed to the server. A repeated request (same
    // sequence) gets the same reply again; the next one in sequence gets
    // the next reply; anything else none (false). After a file could not be
    // read, nothing more is answered: the client sees a broken connection
    // instead of a short file.
    bool answer(const NetPacket& request, NetPacket& reply, ServerEvent* event);

    // The file of the last event, with its size and the seconds it took
    // (for file_failed: the bytes sent and the error number).
    const ServedFile* event_file() const { return event_file_; }
    uint64_t event_bytes() const { return event_bytes_; }
    double event_seconds() const { return event_seconds_; }
    int event_error() const { return event_error_; }
    bool drivers() const { return drivers_; }

private:
    // Fills reply's payload for a new request; sets the event.
    void respond(const NetPacket& request, NetPacket& reply, ServerEvent* event);
    // The answer to "RETR": the next header, data chunk or end of list.
    void retrieve(NetPacket& reply, ServerEvent* event);
    void stamp(NetPacket& reply, uint16_t length);

    const ServerOptions& options_;
    HardwareAddress server_;
    HardwareAddress client_;
    bool drivers_;
    uint32_t sent_ = 0;             // last sequence the server used
    uint32_t handled_ = 0;          // last client sequence answered
    NetPacket last_reply_;
    bool have_reply_ = false;
    size_t next_file_ = 0;          // index of the next header to send
    const ServedFile* current_ = nullptr;
    base::Fd file_;
    uint64_t sent_bytes_ = 0;
    double started_at_ = 0;
    bool terminated_ = false;
    bool failed_ = false;
    const ServedFile* event_file_ = nullptr;
    uint64_t event_bytes_ = 0;
    double event_seconds_ = 0;
    int event_error_ = 0;
};

// Seconds on a steady clock.
double monotonic_seconds();
