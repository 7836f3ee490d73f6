// The serving threads: each answers its own routers from their first
// request to their last, taking their requests from a receiver of its own
// in one fanout group, with a handler and a sender of its own, so that no
// request waits for another thread on its way. A router's first request
// goes once to the thread that takes the router up, the one with the
// fewest routers; the group's program then brings it there directly.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "event.h"
#include "netframes/frames.h"
#include "netframes/receive.h"
#include "request_handler.h"

// Which thread answers which router. A router not in the table belongs to
// the thread of its address (receiver_of_address), which alone places it.
class RouterTable {
public:
    explicit RouterTable(int threads) : counts_(size_t(threads), 0) {}
    // Stops the installing thread, if there is one.
    ~RouterTable();
    RouterTable(const RouterTable&) = delete;
    RouterTable& operator=(const RouterTable&) = delete;

    // The receiver whose socket carries the group's program; from then on
    // a thread of the table's own installs the program after each change
    // (see take). The receiver must outlive the table.
    void attach(FrameReceiver* receiver);
    // Installs the program for the table as it is; false when refused.
    [[nodiscard]] bool install();
    // The thread of router: its place in the table, else -1.
    int owner(const HardwareAddress& router) const;
    // The thread that answers a request of router, decided in one step so
    // that a datagram and its copies all go one way: the router's place in
    // the table; else the thread it is being placed on; else, for a
    // discovery, a new placement (see place); else -1 (not placed: the
    // router's home thread answers it).
    int route(const HardwareAddress& router, bool discovery, double now);
    // Puts router on thread unless it has one: the thread it has after.
    // The program follows later, from the installing thread: a change of
    // it waits for every receive under way in the kernel (tens of
    // milliseconds on a busy machine), which no serving thread may wait
    // for; until then the router's requests are handed to its thread.
    int take(const HardwareAddress& router, int thread);
    // Takes router off the table when it is on thread.
    void release(const HardwareAddress& router, int thread);
    // Moves router from thread `from` to thread `to`; false when it is not
    // on `from`. The program follows as after take.
    bool move(const HardwareAddress& router, int from, int to);
    int threads() const { return int(counts_.size()); }

private:
    [[nodiscard]] bool install_locked();
    // The program is behind the table: wakes the installing thread.
    // Called with lock_ held.
    void changed_locked();
    // The installing thread: the program for the table as it is, each
    // time it has changed, until stopping_.
    void install_changes();
    // The thread for a router not in the table that asks to be served: the
    // one with the fewest routers, counting those placed there and not yet
    // taken up; the same for two seconds, while the router repeats its
    // broadcast. Called with lock_ held.
    int place_locked(const HardwareAddress& router, double now);

    mutable std::mutex lock_;  // guards every field
    std::map<HardwareAddress, int> owners_;
    std::map<HardwareAddress, std::pair<int, double>> placing_;  // router -> thread, since
    std::vector<size_t> counts_;
    FrameReceiver* receiver_ = nullptr;
    bool changed_ = false;           // the program is behind the table
    bool stopping_ = false;
    std::condition_variable wake_;  // changed_ or stopping_ set
    std::thread installer_;
};

// What every serving thread shares.
struct ServingShared {
    int broadcast_socket = -1;      // the UDP socket: offers go out through it
    bool udp = false;               // no packet socket: one thread takes the
                                    // requests from the UDP socket
    bool broadcast_replies = false; // every reply an IP broadcast
    std::atomic<bool> stop{false};
};

// One serving thread.
class ServingThread {
public:
    // index: the thread's place in the group (its receiver joins in that
    // order). The handler shares bounds with the other threads'.
    ServingThread(int index, ServingShared* shared, RouterTable* table, std::vector<ServingThread*>* all,
                  const HandlerSettings& settings, std::shared_ptr<const PlanSet> plans,
                  std::shared_ptr<SharedBounds> bounds);
    ~ServingThread();
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Opens the receiver (joining *group, see FrameReceiver::open) and the
    // sender (IP ids of its own among threads). False, errno set, on failure.
    [[nodiscard]] bool open(const char* interface, int* group, int threads);
    FrameReceiver& receiver() { return receiver_; }
    // Starts the thread; it runs until shared->stop.
    void start();
    void join();

    // The handler, under lock() while the thread is running.
    std::mutex& lock() { return handler_lock_; }
    RequestHandler& handler() { return handler_; }
    // Events of the thread's conversations since the last call.
    void take_events(std::vector<Event>* events);
    // The errno of the last failed send (0: none), cleared.
    int take_error() { return error_.exchange(0); }

private:
    // A request handed over, or a conversation given (moving set).
    struct Handed {
        std::vector<uint8_t> bytes;
        bool chosen = false;
        HardwareAddress router{};
        std::unique_ptr<RequestHandler::Moving> moving;
    };

    void run();
    // Puts handed in this thread's queue and wakes it; with bounded, not
    // when the queue is full (false).
    bool enqueue(Handed handed, bool bounded);
    // Hands a request to the thread that answers its router.
    // chosen: the thread answers it (see serve), else it looks again.
    void hand(int thread, const uint8_t* data, size_t n, bool chosen);
    // Answers one request (handler_lock_ held); chosen: handed here by the
    // thread that placed its router.
    void serve(const uint8_t* data, size_t n, bool chosen, double now);
    // Sends the replies queued by serve in one call.
    void flush();
    // Takes the routers the handler no longer holds off the table.
    void release_idle();
    // Hands one router sending a file to a thread with at least two fewer
    // such routers, so that no router waits behind another one's requests
    // while a thread has less to do (handler_lock_ held).
    void balance(double now);
    // Takes up the conversation another thread gave.
    void adopt(const HardwareAddress& router, RequestHandler::Moving moving);

    int index_;
    ServingShared* shared_;
    RouterTable* table_;
    std::vector<ServingThread*>* all_;
    FrameReceiver receiver_;
    FrameSender sender_;
    std::mutex handler_lock_;
    RequestHandler handler_;
    std::set<HardwareAddress> mine_;        // routers this thread took up
    std::mutex events_lock_;                // guards events_
    std::vector<Event> events_;
    std::vector<Event> happened_;
    std::atomic<int> error_{0};
    std::mutex handed_lock_;                // guards handed_
    std::vector<Handed> handed_;
    std::atomic<bool> has_handed_{false};
    std::atomic<int> sending_count_{0};     // routers sending a file, as last counted
    base::Fd wake_;                         // eventfd: a request was handed over
    std::thread thread_;
};
