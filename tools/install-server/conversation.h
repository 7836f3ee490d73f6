// One router's conversation with the installation server: the sequence
// rules and what the server answers to each request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/net_packet.h"
#include "event.h"
#include "libinstall/digest.h"
#include "plan.h"

// Where a conversation stands.
enum class Phase {
    drivers,        // the driver conversation, file not yet complete
    drivers_done,   // the driver package was sent whole
    offered,        // "OFFR" sent, waiting for "YACK"
    acknowledged,   // the router prepares its disk; "STRT" comes next
    transferring,   // "STRT" answered, files being sent
    finishing,      // the end of the list sent; "WTRM" comes next
    terminated,     // "TERM" sent
    failed,         // a file could not be served: no more answers
};

// The phase as the operator reads it.
const char* phase_text(Phase phase);

// The conversation a broadcast request opened: the driver conversation
// serves one driver package, the installation conversation the plan's
// files. Only the bytes its checks read are served: a file with a sealed
// copy is sent from the copy; any other is held open only while it is
// being sent, its bytes hashed as they go out, and the last chunk held
// back when they differ. Until its first answer a
// conversation holds no reply, so that forged discoveries cost little.
class Conversation {
public:
    // drivers: the driver package to serve, or null for an installation
    // conversation. plan outlives nothing: it is shared.
    Conversation(const HardwareAddress& server, const HardwareAddress& client, std::shared_ptr<const Plan> plan,
                 const ServedFile* drivers, double now);

    // Answers the broadcast that opened the conversation ("OFDR" or
    // "OFFR" with identity and the keep wish), numbered 1 and
    // acknowledging nothing.
    void offer(const std::string& identity, NetPacket& reply);
    // Answers a request addressed to the server, heard at now. A repeated
    // request (same sequence) gets the same reply again; the next one in
    // sequence the next reply; anything else none (false). A file that
    // cannot be served ends the conversation: no answer from then on, so
    // the router sees a broken connection, never a short file or the end
    // of the list.
    bool answer(const NetPacket& request, double now, NetPacket& reply, std::vector<Event>* events);

    // Whether request belongs to this conversation as it stands: the next
    // in sequence, or a repeat of the last one answered (same number, same
    // type). A late copy of an old broadcast is told from a new start by it.
    bool continues(const NetPacket& request) const;
    // Requests answered so far.
    uint32_t handled() const { return handled_; }
    // True when nothing more is to come: terminated, failed, or the driver
    // package sent whole.
    bool finished() const {
        return phase_ == Phase::terminated || phase_ == Phase::failed || phase_ == Phase::drivers_done;
    }

    Phase phase() const { return phase_; }
    // The phase as the live view shows it: "file changed" for a
    // conversation that ended because a file changed under the server.
    const char* status_text() const { return changed_ ? "file changed" : phase_text(phase_); }
    bool drivers() const { return drivers_ != nullptr; }
    const HardwareAddress& client() const { return client_; }
    double last_heard() const { return last_heard_; }
    double started_at() const { return started_at_; }
    // The file being sent (empty between files).
    const std::string& current_file() const { return current_name_; }
    // Bytes sent of all files of the conversation, and their total.
    uint64_t bytes_done() const { return bytes_done_; }
    uint64_t bytes_total() const { return bytes_total_; }
    // Whether a file is held open (never for a sealed copy).
    bool file_open() const { return sending_ != nullptr; }
    const Plan& plan() const { return *plan_; }
    // Set once a silence was reported, cleared by the next request.
    bool silence_reported = false;

private:
    // Whether a request of this type can come next in the phase: the client
    // asks "YACK", then "STRT", then "RETR" until the list is over, then
    // "WTRM"; anything else (a late copy of another conversation's request,
    // say) is not answered.
    bool expected_type(const NetPacket& request) const;
    bool respond(const NetPacket& request, NetPacket& reply, std::vector<Event>* events);
    // The answer to "RETR": the next header, data chunk or end of list.
    bool retrieve(NetPacket& reply, std::vector<Event>* events);
    bool send_chunk(NetPacket& reply, std::vector<Event>* events);
    // Opens a file without a sealed copy for sending; false (the
    // conversation failed) when it cannot be opened or is no longer what
    // was checked.
    bool open_file(const ServedFile& file, std::vector<Event>* events);
    // Ends the conversation: no answer from now on. kind is file_failed, or
    // file_changed when the file is no longer what was checked.
    void fail(const std::string& why, std::vector<Event>* events, EventKind kind = EventKind::file_failed);
    Event event(EventKind kind) const;
    bool stamp(NetPacket& reply, uint16_t length, std::vector<Event>* events);

    HardwareAddress server_;
    HardwareAddress client_;
    std::shared_ptr<const Plan> plan_;
    const ServedFile* drivers_;
    Phase phase_;
    uint32_t sent_ = 0;             // last sequence the server used
    uint32_t handled_ = 0;          // last client sequence answered
    uint8_t last_type_[4] = {};     // type word of that request
    bool changed_ = false;          // ended by a file changed under the server
    std::vector<uint8_t> last_reply_;  // the datagram answered last (empty: none)
    size_t next_file_ = 0;          // index of the next header to send
    // The file being sent from disk: its descriptor and the digest of what
    // went out (none for a sealed copy).
    struct Sending {
        base::Fd file;
        libinstall::Sha256 hash;
    };
    std::unique_ptr<Sending> sending_;
    const ServedFile* current_ = nullptr;
    std::string current_name_;
    uint64_t file_sent_ = 0;
    uint64_t bytes_done_ = 0;
    uint64_t bytes_total_ = 0;
    double now_ = 0;
    double started_at_ = 0;
    double file_started_at_ = 0;
    double last_heard_ = 0;
};
