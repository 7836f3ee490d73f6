/*
 * Answers one client's requests in lock step, with at most one new reply for each request number.
 * answer filters by sequence and phase, respond chooses the reply by the type word, and retrieve
 * walks the files: a header, the data chunks, an empty chunk, then the next header, and "DONE"
 * after the last. New replies pass through stamp, which numbers them and stops at the packet
 * limit, and the latest is kept so that a repeat gets identical bytes. offer must come first, as
 * it takes server sequence 1 without counting a client request.
 */
#include "conversation.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/sys.h"
#include "check.h"

namespace {

// Writes text into the payload; its length.
uint16_t put_text(NetPacket& reply, const std::string& text) {
    // Longer text is cut to the payload, and no terminating zero is written; the packet's length
    // marks the end.
    size_t length = text.size() < size_t(NET_MAX_PAYLOAD) ? text.size() : size_t(NET_MAX_PAYLOAD);
    std::memcpy(reply.payload(), text.data(), length);
    return uint16_t(length);
}

// The length is tested first so that a shorter request cannot match on bytes beyond its own
// payload. Whatever follows the four letters is ignored.
bool is_type(const NetPacket& request, const char* type) {
    return request.length() >= 4 && std::memcmp(request.payload(), type, 4) == 0;
}

}  // namespace

const char* phase_text(Phase phase) {
    switch (phase) {
    case Phase::drivers: return "drivers";
    case Phase::drivers_done: return "drivers sent";
    case Phase::offered: return "offered";
    case Phase::acknowledged: return "preparing disk";
    case Phase::transferring: return "transferring";
    case Phase::finishing: return "finishing";
    case Phase::terminated: return "terminated";
    case Phase::failed: return "failed";
    }
    return "?";
}

// drivers_ is a plain pointer, so the entry it points to must live as long as the conversation.
// The total is read through plan_ because plan has been moved from by then.
Conversation::Conversation(const HardwareAddress& server, const HardwareAddress& client,
                           std::shared_ptr<const Plan> plan, const ServedFile* drivers, double now)
    : server_(server), client_(client), plan_(std::move(plan)), drivers_(drivers),
      phase_(drivers ? Phase::drivers : Phase::offered), now_(now), started_at_(now), last_heard_(now) {
    bytes_total_ = drivers ? drivers->size : plan_->total_bytes();
}

Event Conversation::event(EventKind kind) const {
    Event e{kind};
    e.router = client_;
    return e;
}

// Called after the payload is written, since it needs the final length. The limit test comes
// before the count, so sent_ never passes 65535 and fits the 16-bit sequence field without loss.
bool Conversation::stamp(NetPacket& reply, uint16_t length, std::vector<Event>* events) {
    // The client cannot accept more; the plan checks keep every
    // conversation below this.
    if (sent_ >= kConversationPackets) {
        fail("the conversation has used all 65535 packets", events);
        return false;
    }
    std::memcpy(reply.source(), server_.data(), NET_ADDRESS_SIZE);
    std::memcpy(reply.destination(), client_.data(), NET_ADDRESS_SIZE);
    reply.set_length(length);
    ++sent_;
    reply.set_sequence(uint16_t(sent_));
    reply.set_acknowledgement(uint16_t(handled_));
    return true;
}

// The conditional takes in the whole sum: "OFDR" goes out alone, while identity and the keep line
// belong to "OFFR" only. The offer is not stored in last_reply_, so answer never repeats it.
void Conversation::offer(const std::string& identity, NetPacket& reply) {
    reply.clear();
    std::string text = drivers_ ? "OFDR\n" : "OFFR\n" + identity + "\n" + (plan_->keep ? "keep\n" : "");
    // The broadcast copies carry sequence 1, but the client has sent
    // nothing numbered yet: the offer acknowledges 0.
    (void)stamp(reply, put_text(reply, text), nullptr);
}

bool Conversation::answer(const NetPacket& request, double now, NetPacket& reply, std::vector<Event>* events) {
    now_ = now;
    uint32_t sequence = request.sequence();
    // A failed conversation still repeats its last reply: a header whose
    // data will not come must not be lost, or the router would take the
    // silence for the end of its list.
    if (!last_reply_.empty() && sequence == (handled_ & 0xffff)) {
        last_heard_ = now;
        silence_reported = false;
        // The stored datagram goes back with its old sequence number and sent_ stays as it is, so
        // repeats use up none of the 65535 packets.
        reply.clear();
        std::memcpy(reply.bytes, last_reply_.data(), last_reply_.size());
        Event e = event(EventKind::retransmission);
        e.detail = "request " + std::to_string(sequence) + " repeated, reply " + std::to_string(reply.sequence()) +
                   " sent again";
        events->push_back(e);
        return true;
    }
    // Requests carry 16-bit numbers while handled_ is wider, hence the masks: after 65535 the next
    // number expected is 0.
    if (phase_ == Phase::failed || sequence != ((handled_ + 1) & 0xffff) || !expected_type(request)) return false;
    last_heard_ = now;
    silence_reported = false;
    // Raised before respond, because stamp writes handled_ as the acknowledgement and the reply
    // must acknowledge this very request.
    ++handled_;
    std::memset(last_type_, 0, sizeof last_type_);
    std::memcpy(last_type_, request.payload(), request.length() < 4 ? request.length() : 4);
    reply.clear();
    if (!respond(request, reply, events)) return false;
    last_reply_.assign(reply.bytes, reply.bytes + reply.wire_size());
    return true;
}

// Some phases accept a type again under a new number: "RETR" while finishing gets another "DONE",
// and "WTRM" after the end another "TERM". A driver conversation takes nothing but "RETR".
bool Conversation::expected_type(const NetPacket& request) const {
    switch (phase_) {
    case Phase::drivers:
    case Phase::drivers_done: return is_type(request, "RETR");
    case Phase::offered: return is_type(request, "YACK");
    case Phase::acknowledged: return is_type(request, "STRT");
    case Phase::transferring:
    case Phase::finishing: return is_type(request, "RETR") || is_type(request, "WTRM");
    case Phase::terminated: return is_type(request, "WTRM");
    case Phase::failed: return false;
    }
    return false;
}

// Changes no state, so it can be asked before answer. If "YACK" was answered as number 1, a "RETR"
// numbered 1 does not belong, though the number fits.
bool Conversation::continues(const NetPacket& request) const {
    uint32_t sequence = request.sequence();
    if (sequence == ((handled_ + 1) & 0xffff)) return expected_type(request);
    // Zero-filled like last_type_, so a request shorter than four bytes compares in a defined way.
    uint8_t type[4] = {};
    std::memcpy(type, request.payload(), request.length() < 4 ? request.length() : 4);
    return !last_reply_.empty() && sequence == (handled_ & 0xffff) && std::memcmp(type, last_type_, 4) == 0;
}

bool Conversation::respond(const NetPacket& request, NetPacket& reply, std::vector<Event>* events) {
    if (is_type(request, "RETR")) return retrieve(reply, events);
    if (is_type(request, "WTRM")) {
        // The event is reported once, however many numbered "WTRM" requests follow.
        if (phase_ != Phase::terminated) events->push_back(event(EventKind::terminated));
        phase_ = Phase::terminated;
        return stamp(reply, put_text(reply, "TERM"), events);
    }
    // "YACK", "STRT" and anything else: any answer will do.
    if (is_type(request, "YACK") && phase_ == Phase::offered) {
        events->push_back(event(EventKind::acknowledged));
        phase_ = Phase::acknowledged;
    } else if (is_type(request, "STRT") && !drivers_ && phase_ != Phase::transferring) {
        events->push_back(event(EventKind::started));
        phase_ = Phase::transferring;
    }
    return stamp(reply, put_text(reply, "OKAY"), events);
}

// events may be null, as when offer stamps its reply. The event is built before the state is
// cleared, and current_name_ is kept, so current_file still names the file that failed.
void Conversation::fail(const std::string& why, std::vector<Event>* events, EventKind kind) {
    if (events) {
        Event e = event(kind);
        e.file = current_name_;
        e.bytes = file_sent_;
        e.detail = why;
        events->push_back(e);
    }
    sending_.reset();
    current_ = nullptr;
    changed_ = kind == EventKind::file_changed;
    phase_ = Phase::failed;
}

// Sends the next piece of the current file, and an empty one once all is sent. A file of two and a
// half payloads takes four calls: full, full, half, empty, the same count data_packets gives.
bool Conversation::send_chunk(NetPacket& reply, std::vector<Event>* events) {
    uint64_t left = current_->size - file_sent_;
    size_t length = left < uint64_t(NET_MAX_PAYLOAD) ? size_t(left) : size_t(NET_MAX_PAYLOAD);
    if (length > 0 && current_->sealed) {
        // The copy is what was checked: nothing to read, nothing to hash.
        std::memcpy(reply.payload(), current_->sealed->data() + file_sent_, length);
    } else if (length > 0) {
        // Reads on from the descriptor's position, so each chunk must be read once and in order
        // for the digest to come out right. Repeated requests do not get here; they are served
        // from last_reply_.
        ssize_t n = base::read_full(sending_->file.get(), reply.payload(), length);
        if (n < 0) {
            fail(strerror(errno), events);
            return false;
        }
        if (size_t(n) != length) {
            fail("the file is shorter than when it was checked", events, EventKind::file_changed);
            return false;
        }
        sending_->hash.update(reply.payload(), length);
        // The router has all but these bytes: they go out only if the
        // whole file is what was checked.
        if (length == left && sending_->hash.digest() != current_->digest) {
            fail("its bytes differ from those checked", events, EventKind::file_changed);
            return false;
        }
    }
    // The counters move only after the packet is stamped, so a chunk refused at the packet limit
    // is not counted as sent.
    if (!stamp(reply, uint16_t(length), events)) return false;
    file_sent_ += length;
    bytes_done_ += length;
    if (length == 0) {
        Event e = event(EventKind::file_done);
        e.file = current_name_;
        e.bytes = file_sent_;
        e.seconds = now_ - file_started_at_;
        events->push_back(e);
        // With current_ null, the next "RETR" moves on to the next header or the end of the list.
        current_ = nullptr;
        current_name_.clear();
        sending_.reset();
        if (drivers_) phase_ = Phase::drivers_done;
    }
    return true;
}

// A new Sending starts with an empty hash, so nothing of the previous file enters the digest. The
// comparison uses the open descriptor, the same one the chunks are read from.
bool Conversation::open_file(const ServedFile& file, std::vector<Event>* events) {
    sending_ = std::make_unique<Sending>();
    sending_->file.reset(base::open_retry(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!sending_->file.valid()) {
        fail(strerror(errno), events);
        return false;
    }
    if (!still_as_checked(file, sending_->file.get())) {
        fail("the file changed since it was checked", events, EventKind::file_changed);
        return false;
    }
    return true;
}

bool Conversation::retrieve(NetPacket& reply, std::vector<Event>* events) {
    // current_ is set only between a file's header and its empty last chunk, so it alone decides
    // whether this request continues a file.
    if (current_) return send_chunk(reply, events);
    size_t total = drivers_ ? 1 : plan_->files.size();
    if (next_file_ >= total) {
        if (next_file_ == total) events->push_back(event(EventKind::list_over));
        // Stepping past total makes the event a single one: with three files, index 3 reports the
        // end and becomes 4, and later requests get "DONE" without an event.
        next_file_ = total + 1;
        if (!drivers_) phase_ = Phase::finishing;
        return stamp(reply, put_text(reply, "DONE"), events);
    }
    const ServedFile& file = drivers_ ? *drivers_ : plan_->files[next_file_];
    ++next_file_;
    current_name_ = file.name;
    // Cleared before anything below can fail, so a failure event names this file with 0 bytes
    // sent.
    file_sent_ = 0;
    file_started_at_ = now_;
    if (!stamp(reply, put_text(reply, "FILE\n" + file.name + "\n" + std::to_string(file.size) + "\n"), events))
        return false;
    // The header goes out even when the file cannot be opened: its data
    // requests then stay unanswered and the router gives up on the file,
    // where a refused header would end its list as if complete.
    if (!file.sealed && !open_file(file, events)) return true;
    // Set only once the bytes can be supplied, from the copy or the open descriptor. It points
    // into the plan or at drivers_, so that entry must stay in place while the file is sent.
    current_ = &file;
    Event e = event(EventKind::file_started);
    e.file = file.name;
    e.bytes = file.size;
    events->push_back(e);
    return true;
}
