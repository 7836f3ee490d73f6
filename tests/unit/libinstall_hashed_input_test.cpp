// The reader's input ring with its hashing thread: every byte comes out as
// it went in, across the wrap of the ring and short reads of the stream, and
// the digest at a mark is that of exactly the bytes before it, also when
// more was taken after the mark, on the thread and inline alike.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "libinstall/digest.h"
#include "libinstall/hashed_input.h"

namespace {

using libinstall::HashedInput;

// A stream buffer over bytes that hands out at most step bytes per call.
class ShortReads : public std::streambuf {
public:
    ShortReads(std::string const& bytes, std::size_t step) : bytes_(bytes), step_(step) {}

protected:
    std::streamsize xsgetn(char* to, std::streamsize count) override {
        std::size_t n = std::min({static_cast<std::size_t>(count), step_, bytes_.size() - at_});
        bytes_.copy(to, n, at_);
        at_ += n;
        return static_cast<std::streamsize>(n);
    }
    int_type underflow() override { return traits_type::eof(); }

private:
    std::string const& bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

struct Outcome {
    std::string read;
    std::vector<std::string> problems;
};

// Takes all of bytes through a HashedInput in pieces of up to piece bytes,
// marking at every mark_every-th piece and asking for the digest one piece
// later, and at the end.
Outcome run(std::string const& bytes, std::size_t stream_step, std::size_t piece, bool threaded) {
    ShortReads buffer(bytes, stream_step);
    std::istream in(&buffer);
    HashedInput input(in, threaded);
    Outcome out;
    std::mt19937 random(11);
    // The digest of what was read so far, and the one expected at the mark.
    libinstall::Sha256 reference;
    std::string expected;
    std::uint64_t pending = ~std::uint64_t(0);
    for (int round = 0;; ++round) {
        std::size_t got = input.fill(1);
        if (got == 0) break;
        std::size_t take = std::min<std::size_t>(got, 1 + random() % piece);
        out.read.append(input.data(), take);
        reference.update(input.data(), take);
        input.advance(take);
        if (pending != ~std::uint64_t(0)) {
            std::string at = libinstall::to_hex(input.digest_at_mark().digest());
            if (at != expected) out.problems.push_back("mark at " + std::to_string(pending));
            pending = ~std::uint64_t(0);
        }
        if (round % 5 == 0) {
            input.mark();
            pending = input.offset();
            expected = libinstall::to_hex(reference.digest());
        }
    }
    input.mark();
    libinstall::Sha256 whole;
    whole.update(bytes.data(), bytes.size());
    if (libinstall::to_hex(input.digest_at_mark().digest()) != libinstall::to_hex(whole.digest())) {
        out.problems.push_back("mark at the end");
    }
    return out;
}

TEST(HashedInput, BytesAndDigestsAcrossTheRing) {
    constexpr std::size_t ring = HashedInput::kRing;
    struct Case {
        std::size_t size, stream_step, piece;
    };
    const Case cases[] = {
        {0, 4096, 512},           {1, 1, 1},
        {511, 7, 100},            {ring - 1, 65536, 9000},
        {ring, 1 << 20, 1 << 20}, {ring + 1, 4096, 70000},
        {3 * ring + 12345, 100000, 300000}, {3 * ring + 512, 333, 5000},
    };
    for (bool threaded : {true, false}) {
        for (Case const& c : cases) {
            std::string bytes = pattern(c.size);
            Outcome out = run(bytes, c.stream_step, c.piece, threaded);
            std::string what = std::to_string(c.size) + " bytes, reads of " + std::to_string(c.stream_step) +
                               ", pieces of " + std::to_string(c.piece) + (threaded ? ", threaded" : ", inline");
            EXPECT_TRUE(out.read == bytes) << what;
            for (std::string const& problem : out.problems) ADD_FAILURE() << what << ": " << problem;
        }
    }
}

TEST(HashedInput, BlocksAtMultiplesOfTheirSizeComeWhole) {
    // A tar header at a multiple of 512 never wraps round the ring.
    std::string bytes = pattern(3 * HashedInput::kRing);
    ShortReads buffer(bytes, 1000);
    std::istream in(&buffer);
    HashedInput input(in);
    std::string read;
    for (;;) {
        std::size_t got = input.fill(512);
        if (got == 0) break;
        ASSERT_EQ(got >= 512 || input.offset() + got == bytes.size(), true) << input.offset();
        read.append(input.data(), 512);
        input.advance(512);
    }
    EXPECT_TRUE(read == bytes);
}

// The threads of this process, by their ids.
std::vector<std::string> threads() {
    std::vector<std::string> ids;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.push_back(entry.path().filename().string());
    }
    return ids;
}

// The blocked signals of thread id, as /proc shows them.
std::uint64_t blocked_signals(std::string const& id) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

// Takes n bytes (or what is left) through fill and advance.
void take(HashedInput& input, std::size_t n) {
    while (n > 0) {
        std::size_t got = std::min(input.fill(1), n);
        if (got == 0) return;
        input.advance(got);
        n -= got;
    }
}

TEST(HashedInput, TheThreadTakesNoSignalAndEndsWithTheInput) {
    std::string bytes = pattern(2 * HashedInput::kThreadFrom);
    std::istringstream in(bytes);
    std::string main_id = std::to_string(::getpid());
    ASSERT_EQ(threads(), std::vector<std::string>{main_id}) << "the test starts with one thread";
    std::uint64_t main_mask = blocked_signals(main_id);
    {
        HashedInput input(in);
        // A small input is hashed inline.
        take(input, HashedInput::kThreadFrom / 2);
        EXPECT_FALSE(input.threaded());
        EXPECT_EQ(threads().size(), 1u);
        take(input, HashedInput::kThreadFrom);
        ASSERT_TRUE(input.threaded());
        std::vector<std::string> ids = threads();
        ASSERT_EQ(ids.size(), 2u);
        std::string worker = ids[0] == main_id ? ids[1] : ids[0];
        std::uint64_t mask = blocked_signals(worker);
        for (int signal_number : {SIGINT, SIGTERM, SIGCHLD, SIGALRM, SIGPIPE, SIGHUP, SIGUSR1, SIGWINCH}) {
            EXPECT_TRUE(mask & (std::uint64_t(1) << (signal_number - 1))) << "signal " << signal_number;
        }
        EXPECT_EQ(blocked_signals(main_id), main_mask);
        take(input, bytes.size());
        EXPECT_EQ(input.fill(1), 0u);
    }
    // A joined thread has left its code, but the kernel may list it for a
    // moment more while it finishes its exit; one still running stays listed.
    std::vector<std::string> left = threads();
    for (int wait = 0; wait < 500 && left.size() > 1; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = threads();
    }
    EXPECT_EQ(left, std::vector<std::string>{main_id});
}

}  // namespace
