#include "libinstall/hashed_input.h"

#include <algorithm>
#include <system_error>

#include "base/sys.h"

namespace libinstall {
namespace {

// Taken bytes handed to the hashing at once: the reader takes the lock
// about once per this much, not once per piece.
constexpr std::uint64_t kHandOver = 64 * 1024;
// Most bytes hashed between two looks at the shared state, so that the
// reader can refill the ring behind the hashing while it goes on.
constexpr std::uint64_t kHashStep = 128 * 1024;
// Most bytes asked of the stream at once.
constexpr std::size_t kReadStep = 256 * 1024;

}  // namespace

HashedInput::HashedInput(std::istream& in, bool threaded)
    : in_(in), ring_(new char[kRing]), may_thread_(threaded) {}

void HashedInput::start_thread() {
    may_thread_ = false;
    // The thread starts with the mask of its creator: every signal stays
    // with the threads the program made itself.
    base::SignalBlock blocked;
    try {
        worker_ = std::thread([this] { run(); });
    } catch (std::system_error const&) {
        // No thread to be had: the reader hashes inline.
    }
}

HashedInput::~HashedInput() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_hasher_.notify_one();
    worker_.join();
}

std::size_t HashedInput::fill(std::size_t want) {
    for (;;) {
        std::uint64_t readable = filled_ - pos_;
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(readable, kRing - pos_ % kRing));
        if (piece >= want || end_) return piece;
        std::uint64_t limit;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (hashed_ + kRing == filled_) {
                // The ring holds nothing that may be overwritten yet: what
                // was taken must be hashed first.
                published_ = handed_ = pos_;
                if (!threaded()) {
                    while (hashed_ + kRing == filled_ && step(lock)) {
                    }
                } else {
                    reader_waiting_ = true;
                    if (hasher_idle_) wake_hasher_.notify_one();
                    wake_reader_.wait(lock, [this] { return hashed_ + kRing > filled_; });
                    reader_waiting_ = false;
                }
            }
            limit = hashed_ + kRing;
        }
        std::size_t start = static_cast<std::size_t>(filled_ % kRing);
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(limit - filled_, kRing - start));
        std::streamsize got = in_.rdbuf()->sgetn(ring_.get() + start, static_cast<std::streamsize>(std::min(room, kReadStep)));
        if (got <= 0) {
            end_ = true;
        } else {
            filled_ += static_cast<std::uint64_t>(got);
        }
    }
}

void HashedInput::advance(std::size_t n) {
    pos_ += n;
    if (pos_ - handed_ >= kHandOver) publish(false);
}

void HashedInput::mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    mark_ = pos_;
}

Sha256 const& HashedInput::digest_at_mark() {
    publish(true);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!threaded()) {
        while (saved_at_ != mark_ && step(lock)) {
        }
    } else {
        reader_waiting_ = true;
        wake_reader_.wait(lock, [this] { return saved_at_ == mark_; });
        reader_waiting_ = false;
    }
    return saved_;
}

void HashedInput::publish(bool urgent) {
    if (may_thread_ && pos_ >= kThreadFrom) start_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    published_ = handed_ = pos_;
    if (!threaded()) {
        while (step(lock)) {
        }
        return;
    }
    bool wake = hasher_idle_ && (urgent || published_ - hashed_ >= kHandOver);
    lock.unlock();
    if (wake) wake_hasher_.notify_one();
}

void HashedInput::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (step(lock)) {
            if (reader_waiting_) wake_reader_.notify_one();
            continue;
        }
        hasher_idle_ = true;
        wake_hasher_.wait(lock);
        hasher_idle_ = false;
    }
}

bool HashedInput::step(std::unique_lock<std::mutex>& lock) {
    if (mark_ == hashed_ && saved_at_ != mark_) {
        saved_ = hash_;
        saved_at_ = mark_;
        return true;
    }
    if (published_ == hashed_) return false;
    std::uint64_t from = hashed_;
    std::uint64_t to = std::min(published_, from + kHashStep);
    // A later mark is never before what was handed over when it was set,
    // so stopping at the present one cannot pass over another.
    if (mark_ > from && mark_ < to) to = mark_;
    lock.unlock();
    hash_range(from, to);
    lock.lock();
    hashed_ = to;
    return true;
}

void HashedInput::hash_range(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        std::size_t start = static_cast<std::size_t>(from % kRing);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kRing - start));
        hash_.update(ring_.get() + start, n);
        from += n;
    }
}

}  // namespace libinstall
