/*
 * Answers the packets of installing routers, keeping one conversation per router. A broadcast goes
 * to open, which picks the plan and makes an offer; a packet addressed to the server goes to the
 * router's conversation, after settle has decided between the current one and a newer candidate.
 * tick, called from time to time, reports silence and removes what is over. Handlers may share one
 * SharedBounds, which limits conversations and log lines across all of them under its lock. The
 * handler's own maps and packet buffers have no lock, so it must not be used by two threads at
 * once.
 */
#include "request_handler.h"

#include <cstring>
#include <utility>

namespace {

// Limits the table of strangers and that of ended conversations. Either is emptied as a whole when
// full, which bounds memory at the price of forgetting who was in it.
constexpr size_t kStrangerTable = 4096;
constexpr double kStrangerRepeat = 10;
constexpr int kStrangerLinesPerSecond = 10;
constexpr int kDiscoveryLinesPerSecond = 10;
// Silence of an installation conversation after which a driver request
// numbered 1 is taken as the router starting again from the beginning.
constexpr double kRestartQuiet = 3;

// The lines of a broadcast request after its type word, up to its zero
// byte, as they came (the report makes them safe to show).
std::vector<std::string> request_lines(const NetPacket& request) {
    std::string text(request.text(), request.length());
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    std::vector<std::string> lines;
    // Everything before the first newline is skipped. Empty lines in the middle are kept, because
    // callers pick lines by position; only an empty rest after the last newline is dropped.
    // "DSCV\na\n\nc\n" gives "a", "", "c".
    size_t at = text.find('\n');
    while (at != std::string::npos) {
        size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (end != std::string::npos || !line.empty()) lines.push_back(line);
        at = end;
    }
    return lines;
}

std::string line_or_empty(const std::vector<std::string>& lines, size_t index) {
    return index < lines.size() ? lines[index] : std::string();
}

bool is_type(const NetPacket& packet, const char* type) {
    // The length is tested first: the buffer is reused, so bytes past a short packet's end may be
    // left from an earlier one.
    return packet.length() >= 4 && std::memcmp(packet.payload(), type, 4) == 0;
}

}  // namespace

// A handler made this way shares its limits with no other; the constructor below takes bounds that
// several handlers hold.
RequestHandler::RequestHandler(const HandlerSettings& settings, std::shared_ptr<const PlanSet> plans)
    : RequestHandler(settings, std::move(plans), std::make_shared<SharedBounds>()) {}

RequestHandler::RequestHandler(const HandlerSettings& settings, std::shared_ptr<const PlanSet> plans,
                               std::shared_ptr<SharedBounds> bounds)
    : settings_(settings), plans_(std::move(plans)), bounds_(std::move(bounds)) {}

// Reserves one of the max_clients places, counted over all handlers, though room can be made only
// among this handler's own conversations. On true the caller owns the place and must either store
// a conversation or call give_place.
bool RequestHandler::take_place(double now, std::vector<Event>* events) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(bounds_->lock);
            if (bounds_->conversations < settings_.max_clients) {
                ++bounds_->conversations;
                return true;
            }
        }
        // Runs with the lock released, since make_room ends in give_place, which takes the same
        // non-recursive mutex. The freed place is open to every handler until the second attempt
        // claims it.
        if (attempt == 0 && !make_room(now, events)) return false;
    }
    // The place made here went to another handler's router meanwhile.
    return false;
}

void RequestHandler::give_place() {
    std::lock_guard<std::mutex> hold(bounds_->lock);
    --bounds_->conversations;
}

// Removes a conversation with its candidate and returns its place, so the shared count stays equal
// to the conversations held. Returns the next iterator, for loops that erase as they go.
std::map<HardwareAddress, std::unique_ptr<Conversation>>::iterator RequestHandler::erase(
    std::map<HardwareAddress, std::unique_ptr<Conversation>>::iterator it) {
    candidates_.erase(it->first);
    give_place();
    return conversations_.erase(it);
}

void RequestHandler::forget(const HardwareAddress& router) {
    auto it = conversations_.find(router);
    if (it != conversations_.end()) erase(it);
}

// Hands a conversation and its candidate to another handler. The place is not given back: it
// travels with the conversation, and adopt takes no new one, so the shared count stays right only
// if what was given is adopted.
bool RequestHandler::give(const HardwareAddress& router, Moving* moving) {
    auto it = conversations_.find(router);
    if (it == conversations_.end()) return false;
    moving->conversation = std::move(it->second);
    conversations_.erase(it);
    auto candidate = candidates_.find(router);
    if (candidate != candidates_.end()) {
        moving->candidate = std::move(candidate->second);
        candidates_.erase(candidate);
    }
    return true;
}

void RequestHandler::adopt(const HardwareAddress& router, Moving moving) {
    if (!moving.conversation) return;
    conversations_[router] = std::move(moving.conversation);
    if (moving.candidate.conversation) candidates_[router] = std::move(moving.candidate);
}

std::vector<HardwareAddress> RequestHandler::sending(double since) const {
    std::vector<HardwareAddress> routers;
    for (const auto& [router, conversation] : conversations_) {
        Phase phase = conversation->phase();
        // Only phases in which the router fetches files, and only routers heard at or after since,
        // a time on the same clock as the now passed to handle.
        if ((phase == Phase::drivers || phase == Phase::transferring) && conversation->last_heard() >= since)
            routers.push_back(router);
    }
    return routers;
}

// Looks only at events from index from on, because the caller's list may already hold events that
// were counted before.
void RequestHandler::count(const std::vector<Event>& events, size_t from) {
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].kind == EventKind::terminated) ++terminated_;
}

// True means out describes a packet to send. It points at the handler's own reply_, which the next
// answer or offer overwrites, so it must be sent or copied before the next call.
bool RequestHandler::handle(const uint8_t* data, size_t n, double now, Outgoing* out, std::vector<Event>* events) {
    if (n < size_t(NET_HEADER_SIZE) || n > sizeof request_.bytes) return false;
    std::memcpy(request_.bytes, data, n);
    // A packet whose own size does not match the bytes received is dropped, so later code can rely
    // on its length.
    if (n != size_t(request_.wire_size())) return false;
    // The server's own offers come back to it as every broadcast does.
    if (net_address_equal(request_.source(), settings_.own.data())) return false;
    HardwareAddress client;
    std::memcpy(client.data(), request_.source(), NET_ADDRESS_SIZE);
    // A zero destination marks a broadcast, the only kind that can create a conversation. Any
    // other packet must carry this server's address and find a conversation already there.
    if (net_address_is_zero(request_.destination())) return open(client, now, out, events);
    if (!net_address_equal(request_.destination(), settings_.own.data())) return false;
    auto found = conversations_.find(client);
    if (found == conversations_.end()) {
        if (stranger_line(client, now)) {
            Event e{EventKind::unknown_client};
            e.router = client;
            std::string type(request_.text(), request_.length() < 4 ? request_.length() : 4);
            e.detail = "request \"" + type + "\" " + std::to_string(request_.sequence()) +
                       " without a conversation (the server restarted, or the conversation ended), not answered";
            events->push_back(e);
        }
        return false;
    }
    size_t from = events->size();
    // If settle puts the candidate in place it replaces the pointer inside the same map entry, so
    // found stays valid and the answer below comes from the new conversation.
    if (!settle(client, now, events)) return false;
    bool reply = found->second->answer(request_, now, reply_, events);
    count(*events, from);
    if (!reply) return false;
    out->broadcast = false;
    out->to = client;
    out->packet = &reply_;
    return true;
}

// Decides which conversation a request belongs to when a repeated broadcast left a candidate
// beside a running one. A request that continues the current one discards the candidate; a first
// request may switch to it. False means the request gets no reply, and both conversations stay.
bool RequestHandler::settle(const HardwareAddress& client, double now, std::vector<Event>* events) {
    auto candidate = candidates_.find(client);
    if (candidate == candidates_.end()) return true;
    // handle has already found this client, so the lookup does not create an empty entry.
    std::unique_ptr<Conversation>& current = conversations_[client];
    if (current->continues(request_)) {
        candidates_.erase(candidate);
        return true;
    }
    // A router goes back to its drivers only when it starts again from the
    // beginning, after seconds of silence; until then a driver request
    // numbered 1 is a late copy from its first conversation.
    bool same_kind = candidate->second.conversation->drivers() == current->drivers();
    // With both of the same kind, request 1 switches at once. With different kinds it switches
    // only after quiet: last heard 2 seconds ago, it is ignored; 3 seconds ago, the candidate
    // takes over.
    if (request_.sequence() != 1 || (!same_kind && now - current->last_heard() < kRestartQuiet)) return false;
    // The discovery lines held back in open are written only now that the new conversation is
    // real, ahead of the events of its first answer.
    events->insert(events->end(), candidate->second.lines.begin(), candidate->second.lines.end());
    current = std::move(candidate->second.conversation);
    candidates_.erase(candidate);
    return true;
}

// Handles a broadcast: "DRVR" asks for a driver package, "DSCV" for the plan's files. It reserves
// a place if the router is new, finds the plan, prepares the offer, and then stores the
// conversation as current or as candidate. Every refusal leaves an existing conversation as it
// was.
bool RequestHandler::open(const HardwareAddress& client, double now, Outgoing* out, std::vector<Event>* events) {
    bool drivers = is_type(request_, "DRVR");
    if (!drivers && !is_type(request_, "DSCV")) return false;
    auto known = conversations_.find(client);
    // A router repeats its broadcast each second until it takes an offer:
    // a new conversation of the same kind replaces the old one quietly.
    bool again = known != conversations_.end() && known->second->drivers() == drivers &&
                 (known->second->phase() == Phase::offered || known->second->phase() == Phase::drivers);
    // A router already in the table keeps its place, since its new conversation replaces the old
    // one or waits as a candidate, which is not counted.
    bool placed = known == conversations_.end();
    if (placed && !take_place(now, events)) {
        if (stranger_line(client, now)) {
            Event e{EventKind::turned_away};
            e.router = client;
            e.detail = std::to_string(settings_.max_clients) + " conversations, each under way or silent less than " +
                       std::to_string(int(settings_.evict_after)) + " s";
            events->push_back(e);
        }
        return false;
    }
    std::string why;
    std::shared_ptr<const Plan> plan = plans_ ? plans_->plan_for(client, &why) : nullptr;
    std::vector<std::string> lines = request_lines(request_);
    const ServedFile* driver_file = nullptr;
    if (plan && drivers) {
        driver_file = plan->drivers_for(line_or_empty(lines, 0));
        if (!driver_file) why = "no driver package for kernel " + line_or_empty(lines, 0) + " in " + plan->source;
    }
    if (!plan || (drivers && !driver_file)) {
        // Only a place reserved by this call goes back; giving up one that belongs to an existing
        // conversation would make the count too low.
        if (placed) give_place();
        if (stranger_line(client, now)) {
            Event e{EventKind::not_answered};
            e.router = client;
            e.detail = why;
            events->push_back(e);
        }
        return false;
    }
    auto conversation = std::make_unique<Conversation>(settings_.own, client, plan, driver_file, now);
    conversation->offer(settings_.identity, reply_);
    // Once requests have been answered, a broadcast alone must not destroy the running transfer:
    // it may be a late copy. The new conversation then waits as a candidate, with its lines, until
    // settle sees the router's next request.
    bool under_way = known != conversations_.end() && known->second->handled() > 0 && !known->second->finished();
    std::vector<Event> held;
    std::vector<Event>* out_lines = under_way ? &held : events;
    // The order matters: a repeated broadcast is sorted out first and uses up none of the second's
    // discovery lines. Without a line the offer still goes out.
    if (!again && discovery_lines(client, now)) {
        Event found{EventKind::discovered};
        found.router = client;
        Event offered{EventKind::offered};
        offered.router = client;
        if (drivers) {
            found.detail = "asks for drivers for kernel " + line_or_empty(lines, 0) + "; plan " + plan->source;
            offered.file = driver_file->name;
            offered.bytes = driver_file->size;
            offered.detail = "driver package " + driver_file->name + " (" + std::to_string(driver_file->size) + " bytes)";
        } else {
            found.detail = "disk label " + line_or_empty(lines, 2) + "; client " + line_or_empty(lines, 0) + "|" +
                           line_or_empty(lines, 1) + "|" + line_or_empty(lines, 3) + "; plan " + plan->source;
            offered.bytes = plan->total_bytes();
            offered.detail = std::to_string(plan->files.size()) + " files, " + std::to_string(plan->total_bytes()) +
                             " bytes, keep " + (plan->keep ? "yes" : "no");
        }
        out_lines->push_back(found);
        out_lines->push_back(offered);
    }
    if (under_way) {
        // A later broadcast replaces an earlier candidate together with its held lines, so only
        // the last one can be reported.
        candidates_[client] = Candidate{std::move(conversation), std::move(held)};
    } else {
        candidates_.erase(client);
        conversations_[client] = std::move(conversation);
    }
    out->broadcast = true;
    out->to = client;
    out->packet = &reply_;
    return true;
}

namespace {

// A client asks again each second and gives up on a request after 30 tries:
// silent longer than this while it should be asking, it is gone.
constexpr double kClientGone = 35;

// Whether a conversation has started its transfer and its router may still
// be there: one that prepares its disk or runs its post-install step is
// silent for minutes; one that fetches files asks every second until it
// gives up.
bool under_way(const Conversation& c, double now) {
    switch (c.phase()) {
    // An offer of drivers that was never taken up has handled nothing and does not count as under
    // way, however recent.
    case Phase::drivers: return c.handled() > 0 && now - c.last_heard() < kClientGone;
    case Phase::transferring: return now - c.last_heard() < kClientGone;
    // Silence does not matter in these phases, so make_room never picks such a conversation; only
    // the idle limit in tick ends it.
    case Phase::acknowledged:
    case Phase::finishing: return true;
    default: return false;
    }
}

}  // namespace

// Frees a place by ending the conversation silent the longest, leaving out those under way. Even
// that one must have been silent for evict_after seconds: with a limit of 60, silences of 70 and
// 90 end the second, while 20 and 50 end none and give false.
bool RequestHandler::make_room(double now, std::vector<Event>* events) {
    auto quietest = conversations_.end();
    for (auto it = conversations_.begin(); it != conversations_.end(); ++it) {
        if (under_way(*it->second, now)) continue;
        if (quietest == conversations_.end() || it->second->last_heard() < quietest->second->last_heard())
            quietest = it;
    }
    if (quietest == conversations_.end() || now - quietest->second->last_heard() < settings_.evict_after) return false;
    Event e{EventKind::expired};
    e.router = quietest->first;
    e.seconds = now - quietest->second->last_heard();
    e.detail = std::string(phase_text(quietest->second->phase())) + ", to make room for another router";
    events->push_back(e);
    end(quietest, now);
    return true;
}

void RequestHandler::end(std::map<HardwareAddress, std::unique_ptr<Conversation>>::iterator it, double now) {
    // Only a router that took its offer up: a forged discovery costs the
    // forger nothing, and must not buy its address a line without limit.
    if (it->second->handled() > 0) {
        // This scope must close before erase below, which locks the same mutex again to give the
        // place back.
        std::lock_guard<std::mutex> hold(bounds_->lock);
        if (bounds_->ended.size() >= kStrangerTable) bounds_->ended.clear();
        bounds_->ended[it->first] = now;
    }
    erase(it);
}

// Whether a router has a plan of its own, had its plan refused, or took part in a conversation
// ended for silence or for room. Having only the default plan is not enough. The caller must hold
// the bounds lock, because the table of ended ones is shared.
bool RequestHandler::known(const HardwareAddress& router) const {
    return bounds_->ended.count(router) > 0 || (plans_ && plans_->routers.count(router) > 0) ||
           (plans_ && plans_->refused.count(router) > 0);
}

// Decides whether a discovery is written. Known routers always are and use up nothing; all others
// share ten lines per window, which opens with the first call at least a second after the previous
// one opened. The eleventh is only counted, for tick to report.
bool RequestHandler::discovery_lines(const HardwareAddress& router, double now) {
    std::lock_guard<std::mutex> hold(bounds_->lock);
    if (known(router)) return true;
    SharedBounds& b = *bounds_;
    if (now - b.discovery_second >= 1) {
        b.discovery_second = now;
        b.discovery_count = 0;
    }
    if (b.discovery_count >= kDiscoveryLinesPerSecond) {
        ++b.discoveries_held_back;
        return false;
    }
    ++b.discovery_count;
    return true;
}

// Decides whether a line about a router without a conversation is written, under two limits: one
// line per router in ten seconds, and ten lines per window for routers not known. Known ones pass
// the second limit but not the first.
bool RequestHandler::stranger_line(const HardwareAddress& router, double now) {
    std::lock_guard<std::mutex> hold(bounds_->lock);
    SharedBounds& b = *bounds_;
    if (now - b.stranger_second >= 1) {
        b.stranger_second = now;
        b.stranger_lines = 0;
    }
    auto seen = b.strangers.find(router);
    // A repeat is neither counted nor recorded, so the ten seconds run from the last line written:
    // a router asking every second gets lines at 0, 10 and 20 seconds.
    if (seen != b.strangers.end() && now - seen->second < kStrangerRepeat) return false;
    if (b.stranger_lines >= kStrangerLinesPerSecond && !known(router)) {
        ++b.held_back;
        return false;
    }
    if (b.strangers.size() >= kStrangerTable) b.strangers.clear();
    b.strangers[router] = now;
    ++b.stranger_lines;
    return true;
}

// Goes through the conversations by how long each has been silent, with finished ones tested first
// so that they leave without an expired event. Afterwards it reports the lines held back since the
// last tick of any handler sharing the bounds.
void RequestHandler::tick(double now, std::vector<Event>* events) {
    for (auto it = conversations_.begin(); it != conversations_.end();) {
        Conversation& c = *it->second;
        double silent = now - c.last_heard();
        Phase phase = c.phase();
        bool finished = phase == Phase::drivers_done || phase == Phase::terminated || phase == Phase::failed;
        // The acknowledged and finishing phases are missing here because a router may be silent
        // for minutes in them without anything being wrong.
        bool expects_requests = phase == Phase::drivers || phase == Phase::offered || phase == Phase::transferring;
        auto candidate = candidates_.find(it->first);
        // Measured from the candidate's own start, not from the router's silence: a candidate no
        // request has chosen by then is dropped, while the current conversation goes on.
        if (candidate != candidates_.end() && now - candidate->second.conversation->started_at() >= settings_.linger_seconds)
            candidates_.erase(candidate);
        if (finished && silent >= settings_.linger_seconds) {
            it = erase(it);
            continue;
        }
        if (silent >= settings_.idle_limit) {
            Event e{EventKind::expired};
            e.router = it->first;
            e.seconds = silent;
            e.detail = phase_text(phase);
            events->push_back(e);
            // The iterator moves on before end erases the entry; erasing from a map leaves the
            // others valid.
            end(it++, now);
            continue;
        }
        if (expects_requests && silent >= settings_.silence_seconds && !c.silence_reported) {
            // Marks the silence as reported, so that the following ticks do not repeat the line.
            c.silence_reported = true;
            Event e{EventKind::silent};
            e.router = it->first;
            e.seconds = silent;
            e.file = c.current_file();
            e.detail = phase_text(phase);
            if (!e.file.empty()) e.detail += " " + e.file;
            events->push_back(e);
        }
        ++it;
    }
    uint64_t held_back, discoveries_held_back;
    {
        // Whichever handler ticks first reports the counts of all.
        std::lock_guard<std::mutex> hold(bounds_->lock);
        // Read and set to zero under one lock, so no held-back line is counted twice or lost
        // between handlers.
        held_back = std::exchange(bounds_->held_back, 0);
        discoveries_held_back = std::exchange(bounds_->discoveries_held_back, 0);
    }
    if (held_back > 0) {
        Event e{EventKind::turned_away};
        e.bytes = held_back;
        e.detail = std::to_string(held_back) + " more lines about routers without a conversation held back";
        events->push_back(e);
    }
    if (discoveries_held_back > 0) {
        Event e{EventKind::discovered};
        e.bytes = discoveries_held_back;
        e.detail = std::to_string(discoveries_held_back) +
                   " more discoveries by routers without a plan of their own not written (their offers went out)";
        events->push_back(e);
    }
}
