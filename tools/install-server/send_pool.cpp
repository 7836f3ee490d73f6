/*
 * Spreads outgoing datagrams over workers, a hash of the destination picking which. A datagram
 * then leaves through send_now on the caller's thread, or through submit and the worker's run
 * loop. The busy flag gives the sender to one of them at a time, so the lock is free during a
 * send. start must have succeeded with at least one thread before either is called.
 */
#include "send_pool.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/sys.h"

namespace {

constexpr size_t kQueue = 512;

}  // namespace

SendPool::~SendPool() {
    for (auto& worker : workers_) {
        {
            std::lock_guard<std::mutex> hold(worker->lock);
            // Set under the lock, so the thread cannot miss it between testing its condition and
            // falling asleep.
            worker->stop = true;
        }
        worker->ready.notify_one();
        worker->thread.join();
    }
}

bool SendPool::start(const char* interface, int threads) {
    std::vector<std::unique_ptr<Worker>> fresh;
    for (int k = 0; k < threads; ++k) {
        auto worker = std::make_unique<Worker>();
        // Fragment ids of different senders must not meet at one router.
        if (!worker->sender.open(interface, uint16_t(k), uint16_t(threads))) return false;
        worker->ring.resize(kQueue);
        fresh.push_back(std::move(worker));
    }
    // The threads take no signals: SIGTERM, SIGINT and SIGHUP are the main
    // thread's.
    base::SignalBlock blocked;
    // Workers are kept only once every socket is open. A second call would destroy running
    // threads, which terminates the program.
    workers_ = std::move(fresh);
    for (auto& worker : workers_) worker->thread = std::thread(&SendPool::run, this, worker.get());
    return true;
}

SendPool::Worker& SendPool::worker_for(const HardwareAddress& to) {
    unsigned hash = 0;
    // Trailing bytes 1 and 2 after zeros give 1 * 31 + 2 = 33: worker 1 of 4.
    for (uint8_t byte : to) hash = hash * 31 + byte;
    return *workers_[hash % workers_.size()];
}

bool SendPool::submit(const HardwareAddress& to, const uint8_t* datagram, size_t n) {
    Worker& worker = worker_for(to);
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        if (worker.count == kQueue) return false;
        // The first free slot, wrapping: head 510 and count 3 give 513 % 512 = 1.
        Item& item = worker.ring[(worker.head + worker.count) % kQueue];
        item.to = to;
        item.length = uint16_t(n);
        std::memcpy(item.bytes, datagram, n);
        ++worker.count;
    }
    worker.ready.notify_one();
    return true;
}

bool SendPool::send_now(const HardwareAddress& to, const uint8_t* datagram, size_t n) {
    Worker& worker = worker_for(to);
    {
        std::unique_lock<std::mutex> hold(worker.lock, std::try_to_lock);
        // Gives up rather than waits; sending past queued replies would break their order.
        if (!hold.owns_lock() || worker.count > 0 || worker.busy) return false;
        worker.busy = true;
    }
    bool sent = worker.sender.send(to, datagram, n);
    // Saved before locking, which may change errno.
    int error = errno;
    bool queued;
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.busy = false;
        queued = worker.count > 0;
    }
    // The thread waits only for queued replies: no wake-up without one.
    if (queued) worker.ready.notify_one();
    if (!sent) note_error(error);
    // True even after a failed send: the datagram was dealt with, and the error waits in
    // take_error.
    return true;
}

void SendPool::note_error(int error) {
    std::lock_guard<std::mutex> hold(error_lock_);
    error_ = error;
}

int SendPool::take_error() {
    std::lock_guard<std::mutex> hold(error_lock_);
    return std::exchange(error_, 0);
}

void SendPool::run(Worker* worker) {
    Item item;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(worker->lock);
            worker->ready.wait(hold, [worker] { return worker->stop || (worker->count > 0 && !worker->busy); });
            // What was queued before the end still goes out.
            if (worker->count == 0 || worker->busy) {
                if (worker->stop) return;
                continue;
            }
            // Taken out of the ring, so that the main thread can queue more
            // while this one sends.
            Item& next = worker->ring[worker->head];
            item.to = next.to;
            item.length = next.length;
            std::memcpy(item.bytes, next.bytes, next.length);
            worker->head = (worker->head + 1) % kQueue;
            --worker->count;
            // Makes send_now refuse while this reply, no longer counted, is being sent.
            worker->busy = true;
        }
        bool sent = worker->sender.send(item.to, item.bytes, item.length);
        int error = errno;
        {
            std::lock_guard<std::mutex> hold(worker->lock);
            worker->busy = false;
        }
        if (!sent) note_error(error);
    }
}
