#include "serving.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sys.h"
#include "report.h"

namespace {

// The longest a thread waits for a request, so that silences and expiries
// are looked at even when nobody talks.
constexpr int kWaitMilliseconds = 250;
// How long a thread looks for the next request before it sleeps: while
// routers are served the next one is due within a round trip, and looking
// costs less than falling asleep and being woken, as long as nothing else
// waits for the processor (see run).
constexpr double kSpinSeconds = 0.0002;
// The most a thread may have been taken off its processor in one balance
// period (see below) and still look for requests before it sleeps: a
// router alone gets its thread preempted a few times a second, a busy
// machine thousands of times.
constexpr long kPreemptionsToSpin = 10;
// Requests handed to one thread and not yet taken: more are dropped (the
// routers ask again).
constexpr size_t kHandedLimit = 1024;

// How long a router being placed keeps the thread chosen for it, so that
// its repeated broadcasts go to the same one.
constexpr double kPlacingSeconds = 2;
// How often a thread counts its routers sending files, and balances; a
// router that asked within that time is sending.
constexpr double kBalanceSeconds = 0.05;

[[nodiscard]] int wait_for(pollfd* fds, nfds_t count, int milliseconds) { return poll(fds, count, milliseconds); }

}  // namespace

bool RouterTable::install_locked() { return receiver_ && receiver_->set_program({owners_.begin(), owners_.end()}); }

RouterTable::~RouterTable() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (installer_.joinable()) installer_.join();
}

void RouterTable::attach(FrameReceiver* receiver) {
    std::lock_guard<std::mutex> hold(lock_);
    receiver_ = receiver;
    if (installer_.joinable()) return;
    // Signals are the main thread's.
    base::SignalBlock blocked;
    installer_ = std::thread(&RouterTable::install_changes, this);
}

void RouterTable::install_changes() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return changed_ || stopping_; });
        if (stopping_) return;
        changed_ = false;
        std::vector<std::pair<HardwareAddress, int>> table(owners_.begin(), owners_.end());
        FrameReceiver* receiver = receiver_;
        hold.unlock();
        // Refused, the table still holds: requests that reach another
        // thread are handed to the router's.
        if (receiver) (void)receiver->set_program(table);
        hold.lock();
    }
}

void RouterTable::changed_locked() {
    changed_ = true;
    wake_.notify_one();
}

bool RouterTable::install() {
    std::lock_guard<std::mutex> hold(lock_);
    return install_locked();
}

int RouterTable::owner(const HardwareAddress& router) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = owners_.find(router);
    return found == owners_.end() ? -1 : found->second;
}

int RouterTable::place_locked(const HardwareAddress& router, double now) {
    // Routers placed but not yet taken up count: a thread that has not
    // yet run since it was given one must not be given all that follow.
    std::vector<size_t> load = counts_;
    for (auto it = placing_.begin(); it != placing_.end();) {
        if (now - it->second.second >= kPlacingSeconds && it->first != router) {
            it = placing_.erase(it);
            continue;
        }
        if (it->first != router) ++load[size_t(it->second.first)];
        ++it;
    }
    size_t best = 0;
    for (size_t k = 1; k < load.size(); ++k)
        if (load[k] < load[best]) best = k;
    placing_[router] = {int(best), now};
    return int(best);
}

int RouterTable::route(const HardwareAddress& router, bool discovery, double now) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = owners_.find(router);
    if (found != owners_.end()) return found->second;
    auto placing = placing_.find(router);
    if (placing != placing_.end() && now - placing->second.second < kPlacingSeconds) return placing->second.first;
    return discovery ? place_locked(router, now) : -1;
}

int RouterTable::take(const HardwareAddress& router, int thread) {
    std::lock_guard<std::mutex> hold(lock_);
    placing_.erase(router);
    auto [at, fresh] = owners_.emplace(router, thread);
    if (!fresh) return at->second;
    ++counts_[size_t(thread)];
    changed_locked();
    return thread;
}

void RouterTable::release(const HardwareAddress& router, int thread) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = owners_.find(router);
    if (found == owners_.end() || found->second != thread) return;
    owners_.erase(found);
    --counts_[size_t(thread)];
    changed_locked();
}

bool RouterTable::move(const HardwareAddress& router, int from, int to) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = owners_.find(router);
    if (found == owners_.end() || found->second != from || to < 0 || size_t(to) >= counts_.size()) return false;
    found->second = to;
    --counts_[size_t(from)];
    ++counts_[size_t(to)];
    changed_locked();
    return true;
}

ServingThread::ServingThread(int index, ServingShared* shared, RouterTable* table, std::vector<ServingThread*>* all,
                             const HandlerSettings& settings, std::shared_ptr<const PlanSet> plans,
                             std::shared_ptr<SharedBounds> bounds)
    : index_(index), shared_(shared), table_(table), all_(all),
      handler_(settings, std::move(plans), std::move(bounds)) {}

ServingThread::~ServingThread() { join(); }

bool ServingThread::open(const char* interface, int* group, int threads) {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return false;
    if (shared_->udp) {
        receiver_.use_udp(shared_->broadcast_socket);
        return true;
    }
    // Fragment ids of different threads must not meet at one router.
    return receiver_.open(interface, group) && sender_.open(interface, uint16_t(index_), uint16_t(threads));
}

void ServingThread::start() {
    // The threads take no signals: SIGTERM, SIGINT and SIGHUP are the main
    // thread's.
    base::SignalBlock blocked;
    thread_ = std::thread(&ServingThread::run, this);
}

void ServingThread::join() {
    if (thread_.joinable()) thread_.join();
}

void ServingThread::take_events(std::vector<Event>* events) {
    std::lock_guard<std::mutex> hold(events_lock_);
    events->insert(events->end(), events_.begin(), events_.end());
    events_.clear();
}

bool ServingThread::enqueue(Handed handed, bool bounded) {
    {
        std::lock_guard<std::mutex> hold(handed_lock_);
        if (bounded && handed_.size() >= kHandedLimit) return false;
        handed_.push_back(std::move(handed));
        has_handed_ = true;
    }
    uint64_t one = 1;
    // A full counter already wakes the thread.
    (void)!write(wake_.get(), &one, sizeof one);
    return true;
}

void ServingThread::hand(int thread, const uint8_t* data, size_t n, bool chosen) {
    (void)(*all_)[size_t(thread)]->enqueue({std::vector<uint8_t>(data, data + n), chosen, {}, nullptr}, true);
}

void ServingThread::serve(const uint8_t* data, size_t n, bool chosen, double now) {
    if (n < size_t(NET_HEADER_SIZE)) return;
    // A router is known by the sender address of its datagrams' header,
    // which is the frame's source for every real router: the program
    // brings its frames here. A datagram whose header names another
    // sender is handed to the thread of that one.
    HardwareAddress router;
    std::memcpy(router.data(), data, NET_ADDRESS_SIZE);
    bool framed = !shared_->udp;
    if (framed && !mine_.count(router)) {
        if (chosen && !net_address_is_zero(data + NET_ADDRESS_SIZE)) {
            // Handed here while this thread gave the router to another.
            int thread = table_->owner(router);
            if (thread >= 0 && thread != index_) return hand(thread, data, n, true);
        } else if (!chosen) {
            // Only the home thread places a router, and in the same look
            // at the table that finds it not taken up: the router may be
            // taken up by the thread it was placed on between two looks,
            // and a copy of its discovery must not be placed anew on
            // another thread.
            int home = receiver_of_address(router.data(), table_->threads());
            int thread = home == index_ ? table_->route(router, net_address_is_zero(data + NET_ADDRESS_SIZE), now)
                                        : table_->owner(router);
            if (thread >= 0 && thread != index_) return hand(thread, data, n, true);
            if (thread < 0 && home != index_) return hand(home, data, n, false);
        }
    }
    Outgoing out;
    if (handler_.handle(data, n, now, &out, &happened_)) {
        const NetPacket& reply = *out.packet;
        size_t length = size_t(reply.wire_size());
        if (out.broadcast || shared_->broadcast_replies || !framed) {
            sockaddr_in all{};
            all.sin_family = AF_INET;
            all.sin_port = htons(NETINSTALL_PORT);
            all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
            if (sendto(shared_->broadcast_socket, reply.bytes, length, 0, reinterpret_cast<const sockaddr*>(&all),
                       sizeof all) < 0)
                error_ = errno;
        } else if (!sender_.queue(out.to.data(), reply.bytes, length)) {
            error_ = errno;
        }
    }
    if (framed && !mine_.count(router) && handler_.holds(router)) {
        if (table_->take(router, index_) == index_) {
            mine_.insert(router);
        } else {
            // Another thread took the router up first: its conversation
            // answers the same as this one would.
            handler_.forget(router);
        }
    }
}

void ServingThread::flush() {
    if (!sender_.ready()) return;
    if (!sender_.flush()) error_ = errno;
}

void ServingThread::release_idle() {
    for (auto it = mine_.begin(); it != mine_.end();) {
        if (handler_.holds(*it)) {
            ++it;
            continue;
        }
        table_->release(*it, index_);
        it = mine_.erase(it);
    }
}

void ServingThread::balance(double now) {
    std::vector<HardwareAddress> routers = handler_.sending(now - kBalanceSeconds);
    sending_count_ = int(routers.size());
    if (routers.size() < 2) return;
    for (size_t k = 0; k < all_->size(); ++k) {
        ServingThread& to = *(*all_)[k];
        if (&to == this) continue;
        // Claimed in one step: two threads must not both give it one.
        int theirs = to.sending_count_;
        if (theirs + 2 > int(routers.size()) || !to.sending_count_.compare_exchange_strong(theirs, theirs + 1))
            continue;
        // The conversation goes first, then the table changes: the
        // requests of the router handed to the other thread from then on
        // come after the conversation, through the same queue, and those
        // handed here are passed on (see serve).
        HardwareAddress router = routers.back();
        auto moving = std::make_unique<RequestHandler::Moving>();
        // Only this thread moves or lets go a router of its own, so the
        // table's entry stays this thread's until the move below.
        if (table_->owner(router) != index_ || !handler_.give(router, moving.get())) {
            --to.sending_count_;
            return;
        }
        mine_.erase(router);
        sending_count_ = int(routers.size()) - 1;
        // Never dropped: the conversation lives nowhere else.
        (void)to.enqueue({{}, true, router, std::move(moving)}, false);
        (void)table_->move(router, index_, int(k));
        return;
    }
}

void ServingThread::adopt(const HardwareAddress& router, RequestHandler::Moving moving) {
    handler_.adopt(router, std::move(moving));
    mine_.insert(router);
}

void ServingThread::run() {
    std::vector<Handed> handed;
    bool active = false;
    double ticked_at = 0;
    double balanced_at = 0;
    const bool framed = !shared_->udp;
    // Whether to look for requests before sleeping: not while the thread
    // is often taken off its processor for others to run. Then the time
    // spent looking is theirs (the routers' clients beside the server on
    // a machine of tests, other work on a server), and sleeping gives it
    // to them.
    bool spin = true;
    long preempted = 0;
    while (!shared_->stop) {
        int received = 0;
        if (active && spin) {
            double until = monotonic_seconds() + kSpinSeconds;
            do
                received = receiver_.receive();
            while (received == 0 && !has_handed_ && monotonic_seconds() < until);
        }
        if (received == 0 && !has_handed_) {
            // A thread whose routers are done says so before it sleeps,
            // so that the others give it one at once (see balance).
            if (sending_count_ > 0) {
                std::lock_guard<std::mutex> hold(handler_lock_);
                sending_count_ = int(handler_.sending(monotonic_seconds() - kBalanceSeconds).size());
            }
            pollfd fds[2] = {{receiver_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (wait_for(fds, 2, kWaitMilliseconds) > 0 && (fds[0].revents & POLLIN)) received = receiver_.receive();
        }
        if (received < 0) received = 0;
        if (has_handed_.exchange(false)) {
            uint64_t count;
            (void)!read(wake_.get(), &count, sizeof count);
            std::lock_guard<std::mutex> hold(handed_lock_);
            handed.swap(handed_);
        }
        active = received > 0 || !handed.empty();
        double now = monotonic_seconds();
        {
            std::lock_guard<std::mutex> hold(handler_lock_);
            for (Handed& h : handed) {
                if (h.moving)
                    adopt(h.router, std::move(*h.moving));
                else
                    serve(h.bytes.data(), h.bytes.size(), h.chosen, now);
            }
            for (int k = 0; k < received; ++k) serve(receiver_.data(k), receiver_.size(k), false, now);
            if (now - ticked_at >= 0.25) {
                ticked_at = now;
                handler_.tick(now, &happened_);
                release_idle();
            }
            if (now - balanced_at >= kBalanceSeconds) {
                balanced_at = now;
                if (framed) balance(now);
                long count = 0;
                if (base::thread_preemptions(&count)) {
                    spin = count - preempted <= kPreemptionsToSpin;
                    preempted = count;
                }
            }
        }
        handed.clear();
        flush();
        if (!happened_.empty()) {
            std::lock_guard<std::mutex> hold(events_lock_);
            events_.insert(events_.end(), happened_.begin(), happened_.end());
            happened_.clear();
        }
    }
}
