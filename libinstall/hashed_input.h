// The input of a tar reader: a ring of memory filled from a stream, whose
// bytes are added to a SHA-256 digest on a second thread once the reader
// has taken them, so that hashing overlaps with what the reader does with
// the data (writing files). The thread starts once the input has passed a
// few hundred KiB (smaller inputs are hashed inline, without its cost) and
// lives at most as long as the object, with every signal blocked; without a
// thread the same work is done inline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <thread>

#include "libinstall/digest.h"

namespace libinstall {

class HashedInput {
public:
    // Size of the ring; a multiple of 512, so that a tar block that starts
    // at a multiple of 512 in the stream never wraps round. It holds what
    // the reader reads ahead at most (256 KiB) beside what the hashing may
    // still have to take (a hand-over and a step, 192 KiB), so the reader
    // seldom waits for room; at half this size it waits at every few
    // hundred KiB of small files.
    static constexpr std::size_t kRing = 512 * 1024;

    // Bytes taken before the hashing moves to its thread.
    static constexpr std::uint64_t kThreadFrom = 256 * 1024;

    // threaded false hashes on the calling thread throughout (as when a
    // thread cannot be had).
    explicit HashedInput(std::istream& in, bool threaded = true);
    // Stops and joins the hashing thread.
    ~HashedInput();
    HashedInput(HashedInput const&) = delete;
    HashedInput& operator=(HashedInput const&) = delete;

    // Makes at least want bytes (1 to 512) readable in one piece at the
    // position and returns how many are (fewer than want only at the end of
    // the input). want above 1 needs a position that is a multiple of want.
    std::size_t fill(std::size_t want);
    // The readable bytes at the position (after fill).
    const char* data() const { return ring_.get() + pos_ % kRing; }
    // Takes n readable bytes; they count towards the digest.
    void advance(std::size_t n);
    // Bytes taken since the start.
    std::uint64_t offset() const { return pos_; }

    // Remembers the position: digest_at_mark() then gives the digest of
    // every byte before it.
    void mark();
    // Waits until the bytes before the last mark are hashed.
    Sha256 const& digest_at_mark();

    // Whether the hashing runs on its thread now.
    bool threaded() const { return worker_.joinable(); }

private:
    // Starts the hashing thread; stays inline when none can be had.
    void start_thread();
    // Hands everything taken so far to the hashing; urgent wakes the thread
    // whatever the amount.
    void publish(bool urgent);
    // The hashing thread's loop, and one step of it: hashes part of what
    // was handed over, or saves the state at the mark. False when idle.
    void run();
    bool step(std::unique_lock<std::mutex>& lock);
    // Hashes [from, to) of the stream out of the ring.
    void hash_range(std::uint64_t from, std::uint64_t to);

    std::istream& in_;
    std::unique_ptr<char[]> ring_;
    bool end_ = false;            // the stream gave its last byte
    std::uint64_t filled_ = 0;    // bytes read into the ring
    std::uint64_t pos_ = 0;       // bytes taken
    std::uint64_t handed_ = 0;    // last value of published_ (the reader's copy)
    bool may_thread_;             // a thread is still to be tried

    std::mutex mutex_;
    std::condition_variable wake_hasher_;
    std::condition_variable wake_reader_;
    // Guarded by mutex_:
    std::uint64_t published_ = 0;  // bytes the hashing may take
    std::uint64_t hashed_ = 0;     // bytes hashed; the ring may be refilled below hashed_ + kRing
    std::uint64_t mark_ = 0;
    std::uint64_t saved_at_ = ~std::uint64_t(0);  // where saved_ was taken
    Sha256 saved_;
    bool stop_ = false;
    bool hasher_idle_ = false;
    bool reader_waiting_ = false;

    Sha256 hash_;  // the hashing side's own
    std::thread worker_;
};

}  // namespace libinstall
