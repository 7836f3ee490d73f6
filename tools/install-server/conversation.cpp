#include "conversation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/sys.h"

namespace {

// Writes text into the payload; its length.
uint16_t put_text(NetPacket& reply, const std::string& text) {
    size_t length = text.size() < size_t(NET_MAX_PAYLOAD) ? text.size() : size_t(NET_MAX_PAYLOAD);
    std::memcpy(reply.payload(), text.data(), length);
    return uint16_t(length);
}

}  // namespace

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

Conversation::Conversation(const ServerOptions& options, const HardwareAddress& server,
                           const HardwareAddress& client, bool drivers)
    : options_(options), server_(server), client_(client), drivers_(drivers) {}

void Conversation::stamp(NetPacket& reply, uint16_t length) {
    std::memcpy(reply.source(), server_.data(), NET_ADDRESS_SIZE);
    std::memcpy(reply.destination(), client_.data(), NET_ADDRESS_SIZE);
    reply.set_length(length);
    ++sent_;
    reply.set_sequence(uint16_t(sent_));
    reply.set_acknowledgement(uint16_t(handled_));
}

void Conversation::offer(NetPacket& reply) {
    reply.clear();
    std::string text = drivers_ ? "OFDR\n" : "OFFR\n" + options_.identity + "\n" + (options_.keep ? "keep\n" : "");
    // The broadcast copies carry sequence 1, but the client has sent
    // nothing numbered yet: the offer acknowledges 0.
    stamp(reply, put_text(reply, text));
    last_reply_ = reply;
    have_reply_ = false;
}

bool Conversation::answer(const NetPacket& request, NetPacket& reply, ServerEvent* event) {
    *event = ServerEvent::none;
    if (failed_) return false;
    uint32_t sequence = request.sequence();
    if (have_reply_ && sequence == (handled_ & 0xffff)) {
        reply = last_reply_;
        return true;
    }
    if (sequence != ((handled_ + 1) & 0xffff)) return false;
    ++handled_;
    reply.clear();
    respond(request, reply, event);
    if (failed_) return false;
    last_reply_ = reply;
    have_reply_ = true;
    return true;
}

void Conversation::respond(const NetPacket& request, NetPacket& reply, ServerEvent* event) {
    const uint8_t* type = request.payload();
    bool sized = request.length() >= 4;
    if (sized && std::memcmp(type, "RETR", 4) == 0) {
        retrieve(reply, event);
    } else if (sized && std::memcmp(type, "WTRM", 4) == 0) {
        stamp(reply, put_text(reply, "TERM"));
        if (!terminated_) *event = ServerEvent::terminated;
        terminated_ = true;
    } else {
        // "YACK", "STRT" and anything else: any answer will do.
        if (sized && std::memcmp(type, "YACK", 4) == 0) *event = ServerEvent::found;
        if (sized && std::memcmp(type, "STRT", 4) == 0) *event = ServerEvent::started;
        stamp(reply, put_text(reply, "OKAY"));
    }
}

void Conversation::retrieve(NetPacket& reply, ServerEvent* event) {
    if (current_) {
        ssize_t n = base::read_full(file_.get(), reply.payload(), NET_MAX_PAYLOAD);
        if (n < 0) {
            event_error_ = errno;
            *event = ServerEvent::file_failed;
            event_file_ = current_;
            event_bytes_ = sent_bytes_;
            failed_ = true;
            file_.reset();
            return;
        }
        stamp(reply, uint16_t(n));
        sent_bytes_ += uint64_t(n);
        if (n == 0) {
            *event = ServerEvent::file_done;
            event_file_ = current_;
            event_bytes_ = sent_bytes_;
            event_seconds_ = monotonic_seconds() - started_at_;
            current_ = nullptr;
            file_.reset();
        }
        return;
    }
    size_t total = drivers_ ? 1 : options_.files.size();
    if (next_file_ >= total) {
        stamp(reply, put_text(reply, "DONE"));
        if (next_file_ == total) *event = ServerEvent::list_over;
        next_file_ = total + 1;
        return;
    }
    const ServedFile& file = drivers_ ? options_.drivers : options_.files[next_file_];
    ++next_file_;
    file_.reset(base::open_retry(file.path.c_str(), O_RDONLY));
    struct stat status;
    long long size = -1;
    if (file_.valid() && fstat(file_.get(), &status) == 0) size = status.st_size;
    if (size < 0) {
        // A file that vanished since start-up: the announced size -1 makes
        // the client end the list.
        file_.reset();
        stamp(reply, put_text(reply, "FILE\n" + file.name + "\n-1\n"));
        return;
    }
    current_ = &file;
    sent_bytes_ = 0;
    started_at_ = monotonic_seconds();
    *event = ServerEvent::file_started;
    event_file_ = current_;
    event_bytes_ = uint64_t(size);
    stamp(reply, put_text(reply, "FILE\n" + file.name + "\n" + std::to_string(size) + "\n"));
}
