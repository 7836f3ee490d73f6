// Threads that send replies as frames, so that the cost of each send (on
// a virtual link, the whole receive path of the router's side as well)
// is spread over several processors while the main thread goes on with
// the next request. Each router's replies go through one thread, in
// order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netframes/frames.h"
#include "plan.h"

class SendPool {
public:
    SendPool() = default;
    ~SendPool();
    SendPool(const SendPool&) = delete;
    SendPool& operator=(const SendPool&) = delete;

    // Starts threads senders, each with its own packet socket on
    // interface. False (errno set) when a socket cannot be opened; then no
    // thread runs.
    [[nodiscard]] bool start(const char* interface, int threads);
    // Queues a copy of the datagram for the router; false when its queue is
    // full (the router will ask again).
    bool submit(const HardwareAddress& to, const uint8_t* datagram, size_t n);
    // Sends from the calling thread through the router's sender, when no
    // reply of that router is queued; false otherwise (then submit).
    [[nodiscard]] bool send_now(const HardwareAddress& to, const uint8_t* datagram, size_t n);
    // The errno of the last failed send of any thread (0: none), cleared.
    int take_error();

private:
    struct Item {
        HardwareAddress to;
        uint16_t length;
        uint8_t bytes[NET_PACKET_SIZE];
    };
    struct Worker {
        FrameSender sender;
        std::mutex lock;          // guards the queue and the sender
        std::condition_variable ready;
        std::vector<Item> ring;
        size_t head = 0, count = 0;
        bool busy = false;        // the sender is in use (by this thread or by send_now)
        bool stop = false;
        std::thread thread;
    };
    void run(Worker* worker);
    void note_error(int error);
    Worker& worker_for(const HardwareAddress& to);

    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex error_lock_;  // guards error_
    int error_ = 0;
};
