// The server's handling of requests, without sockets: a datagram in, the
// reply to send (if any) and the events out. Holds every conversation, at
// most a fixed number at once, and ends them after their silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net_packet.h"
#include "conversation.h"
#include "event.h"
#include "plan.h"

struct HandlerSettings {
    HardwareAddress own{};           // the server's hardware address
    std::string identity;            // second line of the offer
    size_t max_clients = 256;        // conversations held at once
    double silence_seconds = 5;      // a silence line after this long in an active phase
    double evict_after = 5;          // a full table makes room by ending one this silent
                                     // that is not under way (see make_room)
    double linger_seconds = 10;      // finished conversations stay to repeat their last reply
    double idle_limit = 1800;        // any conversation ends after this long silent
};

// The reply to one datagram.
struct Outgoing {
    bool broadcast = false;          // an offer: to every router
    HardwareAddress to{};            // otherwise the router's own address
    const NetPacket* packet = nullptr;
};

// What several handlers serving side by side share: the count of
// conversations held (bounded by max_clients in all), the routers ended
// under way, and the bounds on lines about routers without a conversation.
// Each handler locks it only on its way past such a line, a discovery or
// the end of a conversation, never on an ordinary request.
struct SharedBounds {
    std::mutex lock;  // guards every field
    size_t conversations = 0;
    std::map<HardwareAddress, double> strangers;
    std::map<HardwareAddress, double> ended;  // routers ended under way -> when
    double stranger_second = 0;
    int stranger_lines = 0;
    uint64_t held_back = 0;
    double discovery_second = 0;
    int discovery_count = 0;
    uint64_t discoveries_held_back = 0;
};

class RequestHandler {
public:
    // A handler of its own bounds.
    RequestHandler(const HandlerSettings& settings, std::shared_ptr<const PlanSet> plans);
    // A handler among several that share bounds (settings.max_clients holds
    // for them all). Each router is answered by one of them only.
    RequestHandler(const HandlerSettings& settings, std::shared_ptr<const PlanSet> plans,
                   std::shared_ptr<SharedBounds> bounds);

    // Plans for conversations that start from now on; those under way keep
    // theirs.
    void set_plans(std::shared_ptr<const PlanSet> plans) { plans_ = std::move(plans); }
    // Handles one datagram of n bytes received at now (seconds on a steady
    // clock). True when out holds a reply to send (valid until the next
    // call); events of it are appended.
    bool handle(const uint8_t* data, size_t n, double now, Outgoing* out, std::vector<Event>* events);
    // The lines of silence, the end of silent and finished conversations,
    // and the count of lines held back; called about once a second.
    void tick(double now, std::vector<Event>* events);

    // Clients told to terminate, and conversations held.
    long terminated() const { return terminated_; }
    // Whether the handler holds a conversation of router.
    bool holds(const HardwareAddress& router) const { return conversations_.count(router) > 0; }
    // Ends the conversation of router quietly, when another handler took
    // the router up first.
    void forget(const HardwareAddress& router);
    const std::map<HardwareAddress, std::unique_ptr<Conversation>>& conversations() const { return conversations_; }

    // A conversation a broadcast would start while the router's conversation
    // is under way: a late copy of an old broadcast (a slow second path),
    // or the router starting afresh. Its next requests decide.
    struct Candidate {
        std::unique_ptr<Conversation> conversation;
        std::vector<Event> lines;    // its discovery lines, written once taken up
    };
    // A conversation on its way from one handler to another, with the
    // candidate a late broadcast opened beside it (none: a null one).
    struct Moving {
        std::unique_ptr<Conversation> conversation;
        Candidate candidate;
    };
    // Takes the conversation of router out of this handler, keeping its
    // place in the shared count; false when the handler holds none.
    bool give(const HardwareAddress& router, Moving* moving);
    // Holds a conversation another handler gave; it goes on where it was.
    void adopt(const HardwareAddress& router, Moving moving);
    // The routers whose conversations are sending a file and were heard
    // since `since` (seconds on the handle clock), in address order.
    std::vector<HardwareAddress> sending(double since) const;

private:
    bool open(const HardwareAddress& client, double now, Outgoing* out, std::vector<Event>* events);
    // Makes room for one more conversation by ending the quietest that has
    // been silent long enough and is not under way: never one whose router
    // prepares its disk or runs its post-install step (silent for minutes),
    // nor one fetching files unless its router gave up. False when there is
    // none: then the newcomer is turned away.
    bool make_room(double now, std::vector<Event>* events);
    // Whether a line about a router without a conversation may be written:
    // one per router every ten seconds, and at most ten a second in all
    // unless the router is known (see known()).
    bool stranger_line(const HardwareAddress& router, double now);
    // Whether the discovery lines of a new conversation may be written: a
    // known router's always, the others' at most ten a second in all.
    bool discovery_lines(const HardwareAddress& router, double now);
    // A router with a plan of its own, or whose conversation the server
    // ended while it was under way: one that is surely real, whose lines a
    // flood of forged ones must not swallow. Called with bounds_->lock held.
    bool known(const HardwareAddress& router) const;
    // Ends a conversation (and its candidate), remembering the router when
    // it had taken its offer up.
    void end(std::map<HardwareAddress, std::unique_ptr<Conversation>>::iterator it, double now);
    // Removes a conversation and gives its place back to the shared count.
    std::map<HardwareAddress, std::unique_ptr<Conversation>>::iterator erase(
        std::map<HardwareAddress, std::unique_ptr<Conversation>>::iterator it);
    // Takes a place for one more conversation, making room among this
    // handler's own (make_room) when all are held; false when there is none.
    bool take_place(double now, std::vector<Event>* events);
    void give_place();
    void count(const std::vector<Event>& events, size_t from);

    // The candidate decides the request's conversation: one that continues
    // the old drops it; one numbered 1 takes it up (a driver candidate
    // only after the installation conversation has been silent a while).
    // False when neither takes the request.
    bool settle(const HardwareAddress& client, double now, std::vector<Event>* events);

    HandlerSettings settings_;
    std::shared_ptr<const PlanSet> plans_;
    std::map<HardwareAddress, std::unique_ptr<Conversation>> conversations_;
    std::map<HardwareAddress, Candidate> candidates_;
    NetPacket request_;
    NetPacket reply_;
    long terminated_ = 0;
    std::shared_ptr<SharedBounds> bounds_;
};
