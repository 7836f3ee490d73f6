// The installation server's request handling without sockets, on a clock
// of the test's own: conversations, their bounds and silences, files that
// vanish, the plans and the frames of the replies.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "base/visible_text.h"
#include "check.h"
#include "netframes/frames.h"
#include "netframes/receive.h"
#include "libinstall/package_builder.h"
#include "libinstall/package_signing.h"
#include "plan.h"
#include "request_handler.h"
#include "routerconf/script.h"
#include "routerconf/script_signature.h"

namespace {

// The handler's own address in these tests: settings() hands it over as own, and requests within a
// conversation are sent to it. Broadcasts (discoveries and driver requests) carry an empty
// destination, {}, instead.
const HardwareAddress kServer = {0x02, 0x53, 0x00, 0x00, 0x00, 0x01};

// The low 24 bits of k fill the last three bytes, so different k below 2^24 give different
// routers: router(200) ends in 00 00 c8. The first byte is 06 and not the server's 02, so no
// router shares kServer's address.
HardwareAddress router(unsigned k) {
    return {0x06, 0x00, 0x00, uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)};
}

// Lays a request out as it would arrive and returns its first wire_size() bytes as a copy that
// outlives the local packet. The payload is copied by its size, not as a C string, because
// discoveries carry a zero byte; it has to fit the packet's payload and a 16-bit length.
std::vector<uint8_t> datagram(const HardwareAddress& source, const HardwareAddress& destination, uint16_t sequence,
                              uint16_t acknowledgement, const std::string& payload) {
    NetPacket packet;
    packet.clear();
    std::memcpy(packet.source(), source.data(), 6);
    std::memcpy(packet.destination(), destination.data(), 6);
    packet.set_length(uint16_t(payload.size()));
    packet.set_sequence(sequence);
    packet.set_acknowledgement(acknowledgement);
    std::memcpy(packet.payload(), payload.data(), payload.size());
    return std::vector<uint8_t>(packet.bytes, packet.bytes + packet.wire_size());
}

// Whole file as bytes. A file that cannot be opened gives an empty string and no error, so callers
// read it while the file is still there.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each entry of /proc/self/fd is one open descriptor. The listing's own descriptor is among them,
// so the number is one too high each time; the tests compare two such numbers, where this cancels
// out.
size_t open_descriptors() {
    size_t count = 0;
    DIR* listing = opendir("/proc/self/fd");
    while (dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.') ++count;
    closedir(listing);
    return count;
}

bool has(const std::vector<Event>& events, EventKind kind) {
    for (const Event& e : events)
        if (e.kind == kind) return true;
    return false;
}

// Gives each test a directory of its own, with helpers that write files into it, build plans over
// them and talk to a RequestHandler. Time is a plain number of seconds passed with each request or
// tick, so minutes of silence cost no waiting.
class Handler : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/server-handler-XXXXXX";
        // mkdtemp writes the final name over the X's, which is why pattern is an array and not a
        // pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Runs even when SetUp failed. dir_ is then still empty, and the quotes turn it into an empty
    // argument, which removes nothing.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A served configuration file of size bytes: comment lines whose
    // letters vary, so that a script the router takes still tells its
    // bytes apart. Checked with copies unless null.
    ServedFile file(const std::string& name, size_t size, SealedCopies* copies = nullptr) {
        std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        // Lines of 64 bytes: '#', 62 letters, newline. Byte 1 is 'a' + (7 + 3) % 26, that is 'k'.
        // The letters repeat every 26 bytes and the lines every 64, so the whole pattern repeats
        // every 832; 4076, the size of a full chunk, is no multiple of it, so a chunk sent twice
        // or skipped shows up in a comparison.
        for (size_t i = 0; i < size; ++i) out.put(i % 64 == 63 ? '\n' : i % 64 == 0 ? '#' : char('a' + (i * 7 + 3) % 26));
        // Closed before the check, since bytes still in the stream's buffer would be missing from
        // the size and digest the check records.
        out.close();
        ServedFile served;
        served.path = path;
        served.name = name;
        std::string error;
        // The check also fills in what the file is later held to: its size, inode and digest, and
        // the sealed copy if copies has room. EXPECT and not ASSERT, because a fatal assertion
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(check_served_file(&served, nullptr, &error, copies)) << error;
        return served;
    }

    // Builds a set whose one plan is the fallback, so it serves any router that has no entry in
    // routers. The driver file of 5000 bytes is checked first and so takes its room in copies
    // before the named files do.
    std::shared_ptr<PlanSet> plans(const std::vector<std::pair<std::string, size_t>>& files,
                                   SealedCopies* copies = nullptr) {
        auto plan = std::make_shared<Plan>();
        plan->source = "test plan";
        plan->drivers.push_back({"*", file("drivers.scr", 5000, copies)});
        for (const auto& [name, size] : files) plan->files.push_back(file(name, size, copies));
        auto set = std::make_shared<PlanSet>();
        set->fallback = plan;
        return set;
    }

    // Sends one datagram; the reply's payload as text, or "-" for none.
    std::string ask(RequestHandler& handler, const std::vector<uint8_t>& bytes, double now,
                    std::vector<Event>* events = nullptr, NetPacket* copy = nullptr) {
        std::vector<Event> ignored;
        Outgoing out;
        // "-" and "" must stay apart: "-" means no datagram goes out, while "" is a reply without
        // payload, which tells the router that the file it is receiving has ended.
        if (!handler.handle(bytes.data(), bytes.size(), now, &out, events ? events : &ignored)) return "-";
        // Copies the whole packet, header included, so that a test can compare it with a later
        // reply after the handler has moved on.
        if (copy) *copy = *out.packet;
        return std::string(out.packet->text(), out.packet->length());
    }

    // Discovery, acknowledgement and start for router r at now.
    void begin(RequestHandler& handler, const HardwareAddress& r, double now) {
        // Length 21 takes in the literal's closing zero byte, so with the one appended this
        // payload ends in two zeros; the discoveries written out in the tests end in one.
        ASSERT_EQ(ask(handler, datagram(r, {}, 1, 0, std::string("DSCV\na\nb\nlabel\ni386\n", 21) + '\0'), now)
                      .substr(0, 4),
                  "OFFR");
        // The broadcast is numbered 1 with acknowledgement 0, and the requests to the server start
        // again at 1. "YACK" is 1 and "STRT" 2, so the first "RETR" after begin() has to be
        // numbered 3. A failed assertion here leaves begin() but not the test that called it.
        ASSERT_EQ(ask(handler, datagram(r, kServer, 1, 1, "YACK\n"), now), "OKAY");
        ASSERT_EQ(ask(handler, datagram(r, kServer, 2, 2, "STRT"), now), "OKAY");
    }

    // Sets what every test needs and leaves the other settings, such as idle_limit, at their
    // defaults; a test that depends on one of those sets it itself.
    HandlerSettings settings(size_t max_clients = 256) {
        HandlerSettings s;
        s.own = kServer;
        s.identity = "test";
        s.max_clients = max_clients;
        return s;
    }

    std::string dir_;
};

TEST_F(Handler, AFullTableTurnsStrangersAwayAndNeverEndsATransfer) {
    auto set = plans({{"x.scr", 10}});
    // Having an entry in routers sets router 50 apart from strangers. It points to the same plan
    // as the fallback, so the entry alone makes the difference below.
    set->routers[router(50)] = set->fallback;  // a router with a plan of its own
    RequestHandler handler(settings(4), set);
    // The literal's own closing zero is lost when it becomes a std::string, so the zero byte that
    // belongs to the request is added by hand.
    std::string discovery = std::string("DSCV\na\nb\nl\ni386\n") + '\0';
    // Two routers prepare their disks (silent for minutes), two only took
    // an offer.
    for (unsigned k = 0; k < 4; ++k) ask(handler, datagram(router(k), {}, 1, 0, discovery), 0);
    // "YACK" is what turns an offer into a conversation under way. Routers 0 and 1 send it; 2 and
    // 3 stay mere offers, which may be dropped once they are old.
    for (unsigned k = 0; k < 2; ++k) ASSERT_EQ(ask(handler, datagram(router(k), kServer, 1, 1, "YACK\n"), 0), "OKAY");
    std::vector<Event> events;
    // The table of four is full and after one second the untaken offers are still too fresh to be
    // given up, so the fifth router is refused.
    EXPECT_EQ(ask(handler, datagram(router(9), {}, 1, 0, discovery), 1, &events), "-");
    ASSERT_TRUE(has(events, EventKind::turned_away));
    EXPECT_EQ(events.back().router, router(9));
    // A flood of forged discoveries long after: the two offers that were
    // never taken up make room, nothing under way does.
    events.clear();
    // By now the offers to routers 2 and 3 are a minute old. Two of the hundred newcomers get
    // their places, and as these new offers are fresh, the other 98 are turned away.
    for (unsigned k = 100; k < 200; ++k) ask(handler, datagram(router(k), {}, 1, 0, discovery), 60, &events);
    // Captures events by reference, so it counts what the vector holds at the moment of the call,
    // also after a clear().
    auto count = [&](EventKind kind) {
        return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; });
    };
    EXPECT_EQ(count(EventKind::expired), 2);
    for (const Event& e : events)
        if (e.kind == EventKind::expired) {
            EXPECT_TRUE(e.router == router(2) || e.router == router(3));
        }
    EXPECT_EQ(handler.conversations().count(router(0)) + handler.conversations().count(router(1)), 2u);
    // Lines about turned-away strangers are bounded (ten a second) and the
    // rest counted; a router with a plan of its own always gets its line.
    EXPECT_EQ(count(EventKind::turned_away), 10);
    events.clear();
    EXPECT_EQ(ask(handler, datagram(router(50), {}, 1, 0, discovery), 60, &events), "-");
    ASSERT_EQ(count(EventKind::turned_away), 1);
    EXPECT_EQ(events[0].router, router(50));
    events.clear();
    // The lines held back are summed up once their second is over, in one event whose bytes field
    // carries the number: 100 discoveries less 2 admitted less 10 written leaves 88. Router 50 had
    // its own line and is not in it.
    handler.tick(61, &events);
    ASSERT_TRUE(has(events, EventKind::turned_away));
    EXPECT_EQ(events.back().bytes, uint64_t(100 - 2 - 10));
    // The routers that prepared their disks go on.
    for (unsigned k = 0; k < 2; ++k) EXPECT_EQ(ask(handler, datagram(router(k), kServer, 2, 2, "STRT"), 300), "OKAY");
}

TEST_F(Handler, HandlersSideBySideShareTheBoundsOfOneServer) {
    auto set = plans({{"x.scr", 10}});
    // Both handlers get the same SharedBounds, so the limit of 2 in settings(2) applies to their
    // conversations together, not to each.
    auto bounds = std::make_shared<SharedBounds>();
    RequestHandler first(settings(2), set, bounds), second(settings(2), set, bounds);
    std::string discovery = std::string("DSCV\na\nb\nl\ni386\n") + '\0';
    begin(first, router(1), 0);
    begin(second, router(2), 0);
    // The table of both is full: a third router is turned away by either,
    // and neither ends a conversation under way to make room.
    std::vector<Event> events;
    EXPECT_EQ(ask(second, datagram(router(3), {}, 1, 0, discovery), 10, &events), "-");
    EXPECT_TRUE(has(events, EventKind::turned_away));
    EXPECT_EQ(ask(first, datagram(router(3), {}, 1, 0, discovery), 10), "-");
    // A conversation that ends on one gives its place to a router of the other.
    first.forget(router(1));
    // The place freed on the first handler is taken up through the second, which shows that
    // forget() gives it back to the shared count. With routers 2 and 3 the two are full again, and
    // router 4 is refused.
    EXPECT_EQ(ask(second, datagram(router(3), {}, 1, 0, discovery), 10).substr(0, 4), "OFFR");
    EXPECT_EQ(ask(first, datagram(router(4), {}, 1, 0, discovery), 10), "-");
    // Lines about strangers: ten a second for both together, the rest
    // counted once.
    events.clear();
    // Thirty requests from routers without a conversation, dealt in turn to both handlers within
    // one second. With a limit for each handler there would be twenty lines instead of ten.
    for (unsigned k = 100; k < 130; ++k)
        ask(k % 2 ? first : second, datagram(router(k), kServer, 5, 5, "RETR"), 200, &events);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return e.kind == EventKind::unknown_client; }),
              10);
    events.clear();
    first.tick(201, &events);
    second.tick(201, &events);
    // Both handlers are ticked, yet the remainder of 30 - 10 = 20 comes out once, from whichever
    // reports it first. It is reported as turned_away although the single lines were
    // unknown_client.
    ASSERT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return e.kind == EventKind::turned_away; }),
              1);
    EXPECT_EQ(std::find_if(events.begin(), events.end(), [](const Event& e) {
                  return e.kind == EventKind::turned_away;
              })->bytes,
              20u);
}

TEST_F(Handler, AConversationGivenToAnotherHandlerGoesOnWhereItWas) {
    auto set = plans({{"a.scr", 10000}});
    auto bounds = std::make_shared<SharedBounds>();
    RequestHandler first(settings(2), set, bounds), second(settings(2), set, bounds);
    HardwareAddress r = router(5);
    begin(first, r, 0);
    EXPECT_EQ(ask(first, datagram(r, kServer, 3, 3, "RETR"), 0), "FILE\na.scr\n10000\n");
    NetPacket chunk;
    ask(first, datagram(r, kServer, 4, 4, "RETR"), 0.01, nullptr, &chunk);
    EXPECT_EQ(first.sending(0.005), std::vector<HardwareAddress>{r});
    EXPECT_TRUE(second.sending(0).empty());

    RequestHandler::Moving moving;
    // give() takes the conversation out of the first handler, so a second give() for the same
    // router finds nothing and returns false. The state then lives in moving alone until adopt()
    // puts it into the other handler.
    ASSERT_TRUE(first.give(r, &moving));
    EXPECT_FALSE(first.holds(r));
    EXPECT_FALSE(first.give(r, &moving));
    second.adopt(r, std::move(moving));
    ASSERT_TRUE(second.holds(r));
    EXPECT_EQ(second.sending(0.005), std::vector<HardwareAddress>{r});
    // The repeat of the last request gets the same bytes, the next one the
    // next chunk; the handler that gave it answers nothing.
    NetPacket again;
    ask(second, datagram(r, kServer, 4, 4, "RETR"), 0.02, nullptr, &again);
    // Compares the packet as sent, header and payload: the reply kept for repeats has to move
    // along with the conversation, or the repeat would be answered with different bytes.
    EXPECT_EQ(0, std::memcmp(chunk.bytes, again.bytes, size_t(chunk.wire_size())));
    EXPECT_EQ(ask(first, datagram(r, kServer, 5, 5, "RETR"), 0.03), "-");
    NetPacket next;
    ask(second, datagram(r, kServer, 5, 5, "RETR"), 0.03, nullptr, &next);
    // The server's own numbering goes on without a gap, and so does the place in the file: the
    // first chunk held bytes 0 to 4075, this one starts at 4076.
    EXPECT_EQ(next.sequence(), chunk.sequence() + 1);
    EXPECT_EQ(std::string(next.text(), next.length()), contents(dir_ + "/a.scr").substr(chunk.length(), 4076));
    // Its place in the shared count went with it: one more router fits
    // in both, and no second one.
    std::string discovery = std::string("DSCV\na\nb\nl\ni386\n") + '\0';
    // The limit is 2 for both handlers together. The moved conversation still counts as one, so
    // router 6 takes the last place and router 7 finds none; a move that lost or doubled the count
    // would change one of these two answers.
    EXPECT_EQ(ask(first, datagram(router(6), {}, 1, 0, discovery), 1).substr(0, 4), "OFFR");
    EXPECT_EQ(ask(first, datagram(router(7), {}, 1, 0, discovery), 1), "-");
}

TEST_F(Handler, ForgedDiscoveriesCostLittleMemoryAndBoundedLines) {
    RequestHandler handler(settings(1000), plans({{"x.scr", 10}}));
    std::string discovery = std::string("DSCV\na\nb\nl\ni386\n") + '\0';
    std::vector<Event> events;
    // uordblks is the number of bytes malloc has handed out and not got back. It is read after the
    // handler, the plans and the discovery text exist, so the difference is what the 800 offers
    // add, including the few events.
    size_t before = mallinfo2().uordblks;
    for (unsigned k = 0; k < 800; ++k) ask(handler, datagram(router(k), {}, 1, 0, discovery), 0, &events);
    size_t used = mallinfo2().uordblks - before;
    EXPECT_EQ(handler.conversations().size(), 800u);
    // A sanitizer's allocator reports nothing here: then only the lines count.
    if (used > 0) {
        // A conversation that kept a whole packet from the start would fail here, since a full
        // chunk alone has 4076 bytes of payload. What an unanswered offer holds has to stay well
        // below that.
        EXPECT_LT(used / 800, 1024u) << "bytes held per offered conversation";
    }
    // Ten discoveries a second are written, with their offers; the rest is
    // counted once a second.
    EXPECT_EQ(events.size(), 20u);
    events.clear();
    handler.tick(1, &events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::discovered);
    EXPECT_EQ(events[0].bytes, 790u);
}

TEST_F(Handler, FilesAreOpenOnlyWhileSentAndConversationsEndAfterSilence) {
    HandlerSettings s = settings();
    s.idle_limit = 100;
    RequestHandler handler(s, plans({{"x.scr", 5000}}));
    // Taken after the handler and its plans exist, so anything these hold open is part of the base
    // and only the conversations' files show up in the differences.
    size_t before = open_descriptors();
    for (unsigned k = 0; k < 50; ++k) {
        begin(handler, router(k), 0);
        ASSERT_EQ(ask(handler, datagram(router(k), kServer, 3, 3, "RETR"), 0).substr(0, 4), "FILE");
    }
    EXPECT_EQ(open_descriptors(), before + 50);
    // Router 0 finishes its file: the file is closed; then it terminates.
    EXPECT_EQ(ask(handler, datagram(router(0), kServer, 4, 4, "RETR"), 1).size(), 4076u);
    // 5000 bytes are one chunk of 4076 and one of 924. The empty reply that follows is the
    // router's sign that the file is complete, and from then on the descriptor is closed.
    EXPECT_EQ(ask(handler, datagram(router(0), kServer, 5, 5, "RETR"), 1).size(), 924u);
    EXPECT_EQ(ask(handler, datagram(router(0), kServer, 6, 6, "RETR"), 1), "");
    EXPECT_FALSE(handler.conversations().at(router(0))->file_open());
    EXPECT_EQ(ask(handler, datagram(router(0), kServer, 7, 7, "RETR"), 1), "DONE");
    EXPECT_EQ(ask(handler, datagram(router(0), kServer, 8, 8, "WTRM"), 1), "TERM");
    EXPECT_EQ(handler.terminated(), 1);
    EXPECT_EQ(open_descriptors(), before + 49);
    std::vector<Event> events;
    // The other 49 routers were last heard at 0 in the middle of a transfer, so six seconds are
    // enough for a line each. Router 0 has terminated, and its quiet is expected.
    handler.tick(6, &events);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == EventKind::silent; }),
              49);
    events.clear();
    handler.tick(7, &events);
    EXPECT_TRUE(events.empty()) << "a silence is reported once";
    // The terminated one lingers a while to repeat its "TERM", then goes.
    EXPECT_EQ(ask(handler, datagram(router(0), kServer, 8, 8, "WTRM"), 8), "TERM");
    // Router 0 was last heard at 8. Eleven seconds later its conversation is gone, long before the
    // idle limit of 100 that holds for the unfinished ones.
    handler.tick(19, &events);
    EXPECT_EQ(handler.conversations().count(router(0)), 0u);
    EXPECT_EQ(handler.conversations().size(), 49u);
    events.clear();
    // The 49 were last heard at 0, so at 101 they are past the idle limit. Ending them has to
    // close their files as well, which the descriptor count below confirms.
    handler.tick(101, &events);
    EXPECT_TRUE(handler.conversations().empty());
    EXPECT_EQ(events.size(), 49u);
    EXPECT_TRUE(has(events, EventKind::expired));
    EXPECT_EQ(open_descriptors(), before);
    // A request after the end: no answer, one line.
    events.clear();
    EXPECT_EQ(ask(handler, datagram(router(3), kServer, 4, 4, "RETR"), 102, &events), "-");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::unknown_client);
}

TEST_F(Handler, NoSilenceLineWhileTheRouterPreparesItsDisk) {
    RequestHandler handler(settings(), plans({{"x.scr", 10}}));
    std::string discovery = std::string("DSCV\na\nb\nl\ni386\n") + '\0';
    ask(handler, datagram(router(1), {}, 1, 0, discovery), 0);
    ask(handler, datagram(router(1), kServer, 1, 1, "YACK\n"), 0);
    std::vector<Event> events;
    // The router has taken the offer but not yet sent "STRT". Two minutes of quiet at this point
    // are normal, and the conversation has to be there still when "STRT" comes.
    handler.tick(120, &events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ask(handler, datagram(router(1), kServer, 2, 2, "STRT"), 121), "OKAY");
}

TEST_F(Handler, AVanishedFileEndsTheConversationNeverTheList) {
    RequestHandler handler(settings(), plans({{"a.scr", 10}, {"b.scr", 10}}));
    std::string second = dir_ + "/b.scr";
    begin(handler, router(1), 0);
    EXPECT_EQ(ask(handler, datagram(router(1), kServer, 3, 3, "RETR"), 0), "FILE\na.scr\n10\n");
    EXPECT_EQ(ask(handler, datagram(router(1), kServer, 4, 4, "RETR"), 0).size(), 10u);
    EXPECT_EQ(ask(handler, datagram(router(1), kServer, 5, 5, "RETR"), 0), "");
    ASSERT_EQ(unlink(second.c_str()), 0);
    std::vector<Event> events;
    // The header is answered from the plan, which knows name and size, so it goes out although
    // opening the file has failed. The failure goes to the events, with the system's own error
    // text.
    EXPECT_EQ(ask(handler, datagram(router(1), kServer, 6, 6, "RETR"), 0, &events), "FILE\nb.scr\n10\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::file_failed);
    EXPECT_EQ(events[0].file, "b.scr");
    EXPECT_EQ(events[0].detail, strerror(ENOENT));
    // A lost header is sent again; the data never comes, nor the end of the list.
    EXPECT_EQ(ask(handler, datagram(router(1), kServer, 6, 6, "RETR"), 1), "FILE\nb.scr\n10\n");
    // Silence makes the router's transfer fail. An empty reply would pass as the end of the file,
    // and "DONE" would let the router finish an installation that lacks b.scr.
    for (uint16_t k = 7; k < 10; ++k) EXPECT_EQ(ask(handler, datagram(router(1), kServer, k, k, "RETR"), 1), "-");
}

// Overwrites size bytes at offset of the file at path with other bytes,
// its modification time put back: only its contents tell.
void overwrite_keeping_time(const std::string& path, off_t offset, size_t size) {
    // The times have to be read before the write, which changes them.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Opened without O_TRUNC, so inode and size stay as they were and a comparison of those two
    // finds nothing.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // 0x55 is a capital 'U'. The files written by the fixture hold lower-case letters, '#' and
    // newlines, so each byte written here differs from the one it replaces.
    std::string other(size, '\x55');
    ASSERT_EQ(pwrite(fd, other.data(), size, offset), ssize_t(size));
    close(fd);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(Handler, OnlyTheBytesThatWereCheckedAreServed) {
    struct Case {
        const char* what;
        void (*change)(const std::string& path);
        int chunks_before;  // data chunks sent before the change (-1: before the header)
        int chunks_after;   // data chunks that still go out after it
        const char* detail; // "" when the whole file is served
    };
    // The file of 9000 bytes goes out as chunks of 4076, 4076 and 848. Its digest is complete only
    // with the last byte, so changed contents are noticed at the last chunk and that one is held
    // back: two chunks pass after a change before the header, one after a change at 8000 made
    // behind the first chunk. A cut to 5000 shows at once, because the second chunk needs bytes up
    // to 8151.
    const Case cases[] = {
        {"replaced before its header", [](const std::string& p) { std::ofstream(p) << "other"; }, -1, 0,
         "the file changed since it was checked"},
        {"overwritten in place, its time put back",
         [](const std::string& p) { overwrite_keeping_time(p, 100, 10); }, -1, 2,
         "its bytes differ from those checked"},
        {"overwritten ahead of the transfer", [](const std::string& p) { overwrite_keeping_time(p, 8000, 10); }, 1,
         1, "its bytes differ from those checked"},
        {"cut while being sent", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 5000), 0); }, 1, 0,
         "the file is shorter than when it was checked"},
        // What changes after it went out was served as checked.
        {"overwritten behind the transfer", [](const std::string& p) { overwrite_keeping_time(p, 0, 10); }, 1, 2,
         ""},
    };
    // From disk (copies off) as the cases say; from a sealed copy, the
    // whole file as checked whatever the change.
    for (bool sealed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (sealed ? ", sealed copy" : ", from disk"));
        // A limit of 0 switches copies off, so the same cases run once from disk and once from
        // memory. In the second run the 5000 bytes of the driver file count towards used() as
        // well.
        SealedCopies copies(sealed ? 1 << 20 : 0);
        RequestHandler handler(settings(), plans({{"a.scr", 9000}}, &copies));
        EXPECT_EQ(copies.used(), sealed ? 5000u + 9000u : 0u);
        begin(handler, router(2), 0);
        std::string path = dir_ + "/a.scr";
        // Read before any change is made, so checked holds the bytes the digest was taken over.
        std::string checked = contents(path), received;
        if (c.chunks_before < 0) c.change(path);
        std::vector<Event> events;
        EXPECT_EQ(ask(handler, datagram(router(2), kServer, 3, 3, "RETR"), 0, &events), "FILE\na.scr\n9000\n");
        uint16_t next = 4;
        for (int k = 0; k < c.chunks_before; ++k, ++next) {
            received += ask(handler, datagram(router(2), kServer, next, next, "RETR"), 0, &events);
            EXPECT_EQ(received.size(), 4076u * (k + 1));
        }
        // The change falls between two requests of a transfer under way, when the file is already
        // open. Truncating and overwriting work on the inode, so the open descriptor sees them.
        if (c.chunks_before >= 0) c.change(path);
        if (sealed) {
            for (std::string chunk; (chunk = ask(handler, datagram(router(2), kServer, next, next, "RETR"), 0,
                                                 &events)) != "";
                 ++next) {
                // Needed to end the loop: a handler that stopped answering would give "-" for each
                // further request, which is not the empty reply the loop waits for.
                ASSERT_NE(chunk, "-") << "after " << received.size() << " bytes";
                received += chunk;
            }
            // Compared with == inside EXPECT_TRUE so that a failure does not print 9000 bytes
            // twice.
            EXPECT_TRUE(received == checked) << "the bytes served are not those checked";
            EXPECT_FALSE(has(events, EventKind::file_changed));
            EXPECT_FALSE(handler.conversations().at(router(2))->file_open());
            continue;
        }
        for (int k = 0; k < c.chunks_after; ++k, ++next)
            EXPECT_NE(ask(handler, datagram(router(2), kServer, next, next, "RETR"), 0, &events), "-");
        // The request after the last chunk that may go out. Either it is the end of an intact
        // file, or the place where the handler falls silent, so that the router is left without
        // the final chunk and cannot take the file for complete.
        std::string last = ask(handler, datagram(router(2), kServer, next, next, "RETR"), 0, &events);
        if (*c.detail == 0) {
            EXPECT_EQ(last, "") << "the end of the file";
            EXPECT_FALSE(has(events, EventKind::file_changed));
            continue;
        }
        EXPECT_EQ(last, "-");
        ASSERT_TRUE(has(events, EventKind::file_changed));
        EXPECT_EQ(events.back().detail, c.detail);
        // The state stays with the conversation, so the reason can still be seen after the event
        // has been written.
        EXPECT_STREQ(handler.conversations().at(router(2))->status_text(), "file changed");
        EXPECT_NE(event_text(events.back()).find("file changed under the server: a.scr after "), std::string::npos);
        EXPECT_NE(event_json(events.back(), 0).find("\"event\":\"file_changed\""), std::string::npos);
    }
}

TEST_F(Handler, CopiesAreMadeWhileTheirTotalStaysWithinTheLimit) {
    struct Case {
        const char* what;
        uint64_t limit;
        std::vector<std::pair<size_t, bool>> files;  // size, sealed
        uint64_t used;
    } cases[] = {
        {"a file larger than the room left", 8000, {{5000, true}, {9000, false}, {3000, true}, {1, false}}, 8000},
        {"the first file too large", 4000, {{5000, false}, {4000, true}}, 4000},
        {"copies off", 0, {{0, false}, {10, false}}, 0},
    };
    // A file that does not fit is passed over and does not stop later ones. With 8000 bytes: 5000
    // fits, 9000 does not, 3000 fills the limit exactly, and 1 byte more is too much. With a limit
    // of 0 even an empty file gets no copy.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SealedCopies copies(c.limit);
        for (size_t k = 0; k < c.files.size(); ++k) {
            auto [size, sealed] = c.files[k];
            // Case and position make each name new, so no file can share the copy of an earlier
            // one, which would add nothing to used().
            std::string name = std::to_string(&c - cases) + "-" + std::to_string(k) + ".scr";
            ServedFile served = file(name, size, &copies);
            // A file without a copy still passes the check; file() would report it otherwise. A
            // null sealed means that it is served from disk.
            ASSERT_EQ(served.sealed != nullptr, sealed) << name;
            if (!sealed) continue;
            ASSERT_EQ(served.sealed->size(), size);
            std::string checked = contents(dir_ + "/" + name);
            EXPECT_EQ(std::memcmp(served.sealed->data(), checked.data(), size), 0) << name;
        }
        EXPECT_EQ(copies.used(), c.used);
    }
}

TEST_F(Handler, TheSameFileNamedAgainSharesItsCopy) {
    SealedCopies copies(1 << 20);
    ServedFile first = file("a.scr", 6000, &copies);
    ASSERT_TRUE(first.sealed);
    // Watches the copy without keeping it alive, so expired() tells when the last real owner has
    // let go.
    std::weak_ptr<const SealedCopy> held = first.sealed;
    std::string link = dir_ + "/sub/b.scr";
    ASSERT_EQ(system(("mkdir '" + dir_ + "/sub' && ln '" + dir_ + "/a.scr' '" + link + "'").c_str()), 0);
    std::string error;
    struct Case {
        const char* what;
        std::string path;
        bool shared;
    } cases[] = {
        {"the same path", dir_ + "/a.scr", true},
        {"a hard link", link, true},
        {"another time", dir_ + "/a.scr", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.shared) {
            // Same bytes, but no longer the file that was copied.
            timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, c.path.c_str(), times, 0), 0);
        }
        uint64_t used = copies.used();
        ServedFile again{c.path, "a.scr", false};
        ASSERT_TRUE(check_served_file(&again, nullptr, &error, &copies)) << error;
        ASSERT_TRUE(again.sealed);
        // Compares the pointers, not the bytes: sharing means the very same copy. Equal contents
        // are not enough, as the third case shows, where a second copy adds another 6000 bytes.
        EXPECT_EQ(again.sealed == first.sealed, c.shared);
        EXPECT_EQ(copies.used(), c.shared ? used : used + 6000);
        EXPECT_TRUE(again.digest == first.digest);
        EXPECT_EQ(again.size, first.size);
    }
    // A conversation under way keeps its plan, and the copy, when the plans
    // are replaced; the copy goes with the last of them.
    auto set = std::make_shared<PlanSet>();
    auto plan = std::make_shared<Plan>();
    plan->drivers.push_back({"*", first});
    plan->files.push_back(first);
    set->fallback = plan;
    // first and plan are let go here and set below, once the handler has it. From then on the test
    // itself owns no reference that could keep the copy alive and hide an early release.
    first = {};
    plan.reset();
    std::string checked = contents(dir_ + "/a.scr");
    {
        RequestHandler handler(settings(), set);
        set.reset();
        begin(handler, router(1), 0);
        ASSERT_EQ(ask(handler, datagram(router(1), kServer, 3, 3, "RETR"), 0), "FILE\na.scr\n6000\n");
        // The running conversation still refers to the plan it began with, so neither the new
        // plans, the replaced copies object nor the unlinked file may disturb it. The rest is
        // served from memory: 4076 and 1924 bytes.
        handler.set_plans(plans({{"other.scr", 10}}));
        copies = SealedCopies(0);
        ASSERT_EQ(unlink((dir_ + "/a.scr").c_str()), 0);
        EXPECT_FALSE(held.expired());
        std::string received = ask(handler, datagram(router(1), kServer, 4, 4, "RETR"), 0);
        received += ask(handler, datagram(router(1), kServer, 5, 5, "RETR"), 0);
        EXPECT_EQ(ask(handler, datagram(router(1), kServer, 6, 6, "RETR"), 0), "");
        EXPECT_TRUE(received == checked);
    }
    // The handler was destroyed at the end of the block, and its conversation with it. Nothing
    // else may hold the copy, or memory would grow with each change of plans.
    EXPECT_TRUE(held.expired());
}

TEST(SealLimit, AQuarterOfTheMemoryAtMost1024MiB) {
    struct Case {
        const char* meminfo;
        uint64_t megabytes;
    } cases[] = {
        {"MemTotal:       16318412 kB\nMemFree:         1303456 kB\n", 1024},
        {"MemFree:          303456 kB\nMemTotal:        2035400 kB\n", 496},
        {"MemTotal:        4194304 kB\n", 1024},
        {"MemTotal:        4194300 kB\n", 1023},
        {"MemTotal: junk\n", 1024},
        {"", 1024},
    };
    // kB / 4 / 1024, rounded down: 2035400 kB gives 508850 kB, which is 496 MiB. 4194304 kB meets
    // the cap exactly, and 4 kB less falls to 1023. MemTotal is found on any line; without a
    // readable number the cap itself is the answer.
    for (const Case& c : cases) EXPECT_EQ(default_seal_limit_mb(c.meminfo), c.megabytes) << c.meminfo;
}

TEST_F(Handler, TheCheckedIdentityAndDigestAreThoseOfTheSignedBytes) {
    // A signed and an unsigned package swapped under the check's name again
    // and again: whenever the check passes, what it recorded (and so what
    // is served) is the signed file.
    std::string why;
    // The 200000 random bytes make each check read for a while, which gives the swaps below a
    // chance to fall into the middle of it.
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/src' '" + dir_ + "/trust' && printf 'name: p\\nversion: 1\\n' > '" +
                      dir_ + "/src/PKGINFO' && head -c 200000 /dev/urandom > '" + dir_ + "/src/data'")
                         .c_str()),
              0);
    ASSERT_TRUE(libinstall::build_package(dir_ + "/src", dir_ + "/p.opk", {}, why)) << why;
    ASSERT_TRUE(libinstall::generate_key_files(dir_ + "/k", why)) << why;
    // plain.opk is copied before p.opk is signed, so the two hold the same package and differ in
    // the signature.
    ASSERT_EQ(system(("cp '" + dir_ + "/k.pub' '" + dir_ + "/trust/' && cp '" + dir_ + "/p.opk' '" + dir_ +
                      "/plain.opk'").c_str()),
              0);
    libinstall::SecretKey key;
    ASSERT_TRUE(libinstall::read_secret_key(dir_ + "/k.sec", key, why)) << why;
    ASSERT_TRUE(libinstall::sign_package(dir_ + "/p.opk", key, why)) << why;
    RequiredSigners signers;
    std::string error;
    ASSERT_TRUE(read_required_signers(dir_ + "/trust", &signers, &error)) << error;
    ServedFile signed_file{dir_ + "/p.opk", "p.opk", true};
    ASSERT_TRUE(check_served_file(&signed_file, &signers, &error)) << error;
    libinstall::Sha256Digest signed_digest = signed_file.digest;
    // Renaming moves names between inodes but leaves the contents where they are, so this number
    // identifies the signed file for the rest of the test.
    ino_t signed_inode = signed_file.inode;  // the signed bytes stay in it, whatever its name

    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps both names in one step, so p.opk exists at every moment and a failed
    // check is due to the unsigned file, not to a missing one.
    std::thread swapper([&] {
        std::string a = dir_ + "/p.opk", b = dir_ + "/plain.opk";
        while (!stop) (void)renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    int passed = 0;
    for (int k = 0; k < 300; ++k) {
        ServedFile file{dir_ + "/p.opk", "p.opk", true};
        // A refusal is an ordinary outcome here: the unsigned file had the name at that moment.
        if (!check_served_file(&file, &signers, &error)) continue;
        ++passed;
        // Verifying by one opening of the path and recording from another would sooner or later
        // pair the good signature with the other file's identity. This assertion catches that.
        ASSERT_EQ(file.inode, signed_inode)
            << "the check passed the signed file and recorded the unsigned one (try " << k << ")";
        ASSERT_TRUE(file.digest == signed_digest) << "try " << k;
    }
    stop = true;
    // The thread uses stop and dir_ by reference, so it has to end before the test returns.
    swapper.join();
    // If no check had passed, the assertions in the loop would not have run and the test would
    // show nothing.
    EXPECT_GT(passed, 0);
}

TEST_F(Handler, ALateCopyOfABroadcastLeavesTheConversationGoing) {
    RequestHandler handler(settings(), plans({{"a.scr", 10}}));
    std::string discovery = std::string("DSCV\na\nb\nl\ni386\n") + '\0';
    std::string drivers = std::string("DRVR\n6.1") + '\0';
    struct Case {
        const char* what;
        std::string late;  // the broadcast that comes again
    } cases[] = {{"discovery again", discovery}, {"driver request again", drivers}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HardwareAddress r = router(7);
        begin(handler, r, 0);
        std::vector<Event> events;
        // The late copy is answered (the router passes the offer over) and
        // written nowhere; the conversation goes on.
        EXPECT_NE(ask(handler, datagram(r, {}, 1, 0, c.late), 1, &events), "-");
        EXPECT_TRUE(events.empty());
        // Number 3 is what follows begin(). That it is answered as usual shows that the late
        // broadcast has not reset the conversation's numbering.
        EXPECT_EQ(ask(handler, datagram(r, kServer, 3, 3, "RETR"), 1, &events), "FILE\na.scr\n10\n");
        EXPECT_EQ(ask(handler, datagram(r, kServer, 3, 3, "RETR"), 1), "FILE\na.scr\n10\n");
        // A late driver request numbered 1 while the installation goes on
        // is nobody's; the next request goes on with the installation.
        if (c.late == drivers) {
            EXPECT_NE(ask(handler, datagram(r, {}, 1, 0, c.late), 1.5), "-");
            // Half a second after the last request, the driver request counts as a late copy, so a
            // "RETR" 1 that builds on it is left unanswered. "RETR" 4 then gets the 10 bytes of
            // a.scr, next in the installation.
            EXPECT_EQ(ask(handler, datagram(r, kServer, 1, 1, "RETR"), 2), "-");
            EXPECT_EQ(ask(handler, datagram(r, kServer, 4, 4, "RETR"), 2).size(), 10u);
        }
        // A router starting afresh: a broadcast, then a request numbered 1.
        events.clear();
        EXPECT_EQ(ask(handler, datagram(r, {}, 1, 0, discovery), 2, &events).substr(0, 4), "OFFR");
        // The broadcast alone cannot be told from a late copy; it is the request numbered 1 after
        // it that starts the new conversation. The old one is dropped here, and handled() counts
        // from this request on.
        EXPECT_EQ(ask(handler, datagram(r, kServer, 1, 1, "YACK\n"), 2, &events), "OKAY");
        ASSERT_TRUE(has(events, EventKind::discovered));
        EXPECT_EQ(handler.conversations().at(r)->handled(), 1u);
        EXPECT_EQ(ask(handler, datagram(r, kServer, 2, 2, "STRT"), 2), "OKAY");
        EXPECT_EQ(ask(handler, datagram(r, kServer, 3, 3, "RETR"), 2), "FILE\na.scr\n10\n");
        handler.tick(5000, &events);  // ends it (after the idle limit) for the next case
    }
    // A router that goes back to its drivers after seconds of silence
    // starts again: "RETR" 1 is no repeat of "YACK" 1.
    HardwareAddress r = router(8);
    ask(handler, datagram(r, {}, 1, 0, discovery), 0);
    ask(handler, datagram(r, kServer, 1, 1, "YACK\n"), 0);
    // Four seconds have passed since "YACK", unlike the half second above, so the driver request
    // is taken as a new start. The next "RETR" 1 then has to bring the driver file and not the
    // kept reply to "YACK" 1.
    EXPECT_EQ(ask(handler, datagram(r, {}, 1, 0, drivers), 4), "OFDR\n");
    EXPECT_EQ(ask(handler, datagram(r, kServer, 1, 1, "RETR"), 4), "FILE\ndrivers.scr\n5000\n");
}

TEST_F(Handler, RequestsComeInTheirOrder) {
    RequestHandler handler(settings(), plans({{"a.scr", 10}}));
    HardwareAddress r = router(9);
    std::string discovery = std::string("DSCV\na\nb\nl\ni386\n") + '\0';
    ask(handler, datagram(r, {}, 1, 0, discovery), 0);
    // Numbered as the next request, but not what comes next: not answered.
    EXPECT_EQ(ask(handler, datagram(r, kServer, 1, 1, "RETR"), 0), "-");
    EXPECT_EQ(ask(handler, datagram(r, kServer, 1, 1, "YACK\n"), 0), "OKAY");
    // A request out of order uses up no number: after each refusal the right request with the same
    // number is answered. So a stray datagram cannot push the conversation out of step.
    EXPECT_EQ(ask(handler, datagram(r, kServer, 2, 2, "RETR"), 0), "-");
    EXPECT_EQ(ask(handler, datagram(r, kServer, 2, 2, "STRT"), 0), "OKAY");
    EXPECT_EQ(ask(handler, datagram(r, kServer, 3, 3, "YACK\n"), 0), "-");
    EXPECT_EQ(ask(handler, datagram(r, kServer, 3, 3, "RETR"), 0), "FILE\na.scr\n10\n");
}

TEST_F(Handler, RepeatedRequestGetsTheSameBytesAndALine) {
    RequestHandler handler(settings(), plans({{"a.scr", 100}}));
    begin(handler, router(3), 0);
    NetPacket first, again;
    // The first reply is copied out, because the handler may use its own packet again for the next
    // one.
    ask(handler, datagram(router(3), kServer, 3, 3, "RETR"), 0, nullptr, &first);
    std::vector<Event> events;
    ask(handler, datagram(router(3), kServer, 3, 3, "RETR"), 0, &events, &again);
    EXPECT_EQ(0, std::memcmp(first.bytes, again.bytes, size_t(first.wire_size())));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::retransmission);
}

TEST_F(Handler, ConversationUsesThePacketsTheCheckCounts) {
    // Sizes around the chunk limit. After its header, a file takes one chunk for each 4076 bytes
    // begun, then an empty one: 4076 bytes make three replies, 4077 make four. The empty list
    // leaves just the exchange around the files.
    for (auto sizes : std::vector<std::vector<std::pair<std::string, size_t>>>{
             {}, {{"a.scr", 0}}, {{"a.scr", 4076}, {"b.scr", 4077}, {"c.scr", 1}}, {{"d.scr", 3 * 4076 - 1}}}) {
        auto set = plans(sizes);
        RequestHandler handler(settings(), set);
        begin(handler, router(4), 0);
        uint16_t sequence = 3;
        NetPacket reply;
        for (;;) {
            // The assertion also bounds the loop, which would otherwise ask for ever if the
            // handler fell silent before "DONE".
            ASSERT_NE(ask(handler, datagram(router(4), kServer, sequence, sequence, "RETR"), 0, nullptr, &reply), "-");
            ++sequence;
            if (std::string(reply.text(), reply.length()) == "DONE") break;
        }
        ASSERT_EQ(ask(handler, datagram(router(4), kServer, sequence, sequence, "WTRM"), 0, nullptr, &reply), "TERM");
        // The server numbers its replies in order, so the number on "TERM" is the count of packets
        // used. It has to match the forecast, or a plan whose conversation outgrows the 16-bit
        // numbers could pass the check.
        EXPECT_EQ(reply.sequence(), installation_conversation_packets(*set->fallback));
    }
    EXPECT_EQ(driver_conversation_packets(4076), 4u);  // offer, header, chunk, empty chunk
}

TEST_F(Handler, DriverPackageFollowsTheKernelRelease) {
    auto plan = std::make_shared<Plan>();
    plan->source = "p";
    plan->drivers.push_back({"6.1.0-9", file("own.scr", 11)});
    plan->drivers.push_back({"*", file("any.scr", 22)});
    auto set = std::make_shared<PlanSet>();
    // The set has no fallback, so router 6, which has no entry, gets no reply; the event is the
    // only trace of its request.
    set->routers[router(5)] = plan;
    RequestHandler handler(settings(), set);
    struct Case {
        std::string release;
        HardwareAddress who;
        std::string header;
    } cases[] = {
        {"6.1.0-9", router(5), "FILE\nown.scr\n11\n"},
        {"6.1.0-10", router(5), "FILE\nany.scr\n22\n"},
        {"6.1.0-9", router(6), "-"},  // no plan of its own, no default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        std::vector<Event> events;
        // Releases are compared whole: "6.1.0-10" does not match the entry for "6.1.0-9" and falls
        // to "*". The sizes 11 and 22 show which file was chosen.
        std::string offer = ask(handler, datagram(c.who, {}, 1, 0, "DRVR\n" + c.release + '\0'), 0, &events);
        if (c.header == "-") {
            EXPECT_EQ(offer, "-");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, EventKind::not_answered);
            continue;
        }
        EXPECT_EQ(offer, "OFDR\n");
        EXPECT_EQ(ask(handler, datagram(c.who, kServer, 1, 1, "RETR"), 0), c.header);
        // The whole package, so that the next request opens a conversation afresh.
        EXPECT_NE(ask(handler, datagram(c.who, kServer, 2, 2, "RETR"), 0), "");
        EXPECT_EQ(ask(handler, datagram(c.who, kServer, 3, 3, "RETR"), 0), "");
        // finished() marks the conversation as over, so the next case can begin again with the
        // same router and with number 1.
        EXPECT_TRUE(handler.conversations().at(c.who)->finished());
    }
}

TEST(Plans, LinesAreReadOrRefusedWithTheirNumber) {
    struct Case {
        const char* text;
        const char* error;  // "" when the plan is good
    } cases[] = {
        {"# a plan\nkeep yes\ndrivers 6.1 d1.opk\ndrivers * sub/d2.opk\nfile p.opk  # x\nfile /abs/q.scr\n", ""},
        {"keep\n", "P:1: keep takes yes or no"},
        {"keep no\n\nkeep yes\n", "P:3: keep given twice"},
        {"drivers 6.1\n", "P:1: drivers takes a kernel release (or *) and a file"},
        {"drivers * a.opk\ndrivers * b.opk\n", "P:2: drivers for * given twice"},
        {"file\n", "P:1: file takes a path"},
        {"file pool/\n", "P:1: file takes a file, not the directory pool/"},
        {"drivers * /srv/\n", "P:1: drivers takes a file, not the directory /srv/"},
        {"\n\nfiles p.opk\n", "P:3: unknown directive files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Plan plan;
        std::string error;
        // "/plans" is the directory that relative paths are joined to, and "P" stands in front of
        // the line number in errors. Blank lines and comments count as lines, so the second keep
        // after an empty line is reported as 3.
        bool good = parse_plan(c.text, "/plans", "P", &plan, &error);
        EXPECT_EQ(good, *c.error == 0);
        EXPECT_EQ(error, c.error);
        if (!good) continue;
        EXPECT_TRUE(plan.keep);
        ASSERT_EQ(plan.files.size(), 2u);
        EXPECT_EQ(plan.files[0].path, "/plans/p.opk");
        // Whether a file is a package or a script follows from its name here: .opk is one, .scr is
        // not. The absolute path of the second file is left as it is.
        EXPECT_TRUE(plan.files[0].package);
        EXPECT_EQ(plan.files[1].path, "/abs/q.scr");
        EXPECT_FALSE(plan.files[1].package);
        EXPECT_EQ(plan.drivers_for("6.1")->path, "/plans/d1.opk");
        // No entry names 6.2, so "*" serves it, while 6.1 above gets its exact entry.
        EXPECT_EQ(plan.drivers_for("6.2")->path, "/plans/sub/d2.opk");
    }
}

TEST_F(Handler, PackagesAreHeldToTheRequiredSigners) {
    std::string why;
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/src' '" + dir_ + "/trust' '" + dir_ + "/empty' '" + dir_ +
                      "/bad' && printf 'name: p\\nversion: 1\\n' > '" + dir_ + "/src/PKGINFO'")
                         .c_str()),
              0);
    ASSERT_TRUE(libinstall::build_package(dir_ + "/src", dir_ + "/plain.opk", {}, why)) << why;
    libinstall::SecretKey key;
    for (const char* name : {"a", "b"}) ASSERT_TRUE(libinstall::generate_key_files(dir_ + "/" + name, why)) << why;
    // trust holds the key of a alone, so a package signed by b has a valid signature but the wrong
    // signer. bad holds a good key beside a junk file, and the junk makes the whole directory
    // refused.
    ASSERT_EQ(system(("cp '" + dir_ + "/a.pub' '" + dir_ + "/trust/' && cp '" + dir_ + "/a.pub' '" + dir_ +
                      "/bad/' && echo junk > '" + dir_ + "/bad/x.pub'")
                         .c_str()),
              0);
    for (const char* name : {"a", "b"}) {
        std::string copy = dir_ + "/by-" + name + ".opk";
        // Each signer works on a copy of its own, because signing changes the file and plain.opk
        // has to stay unsigned.
        ASSERT_EQ(system(("cp '" + dir_ + "/plain.opk' '" + copy + "'").c_str()), 0);
        ASSERT_TRUE(libinstall::read_secret_key(dir_ + "/" + name + ".sec", key, why)) << why;
        ASSERT_TRUE(libinstall::sign_package(copy, key, why)) << why;
    }

    std::string error;
    RequiredSigners signers;
    EXPECT_FALSE(read_required_signers(dir_ + "/empty", &signers, &error));
    EXPECT_EQ(error, "--require-signed " + dir_ + "/empty: no public key file (NAME.pub) there");
    EXPECT_FALSE(read_required_signers(dir_ + "/bad", &signers, &error));
    EXPECT_NE(error.find("bad trusted key file x.pub"), std::string::npos) << error;
    ASSERT_TRUE(read_required_signers(dir_ + "/trust", &signers, &error)) << error;

    struct Case {
        const char* drivers;
        const char* file;
        bool required;
        const char* refused;  // the file named in the refusal; "" when served
    } cases[] = {
        {"by-a.opk", "by-a.opk", true, ""},
        {"plain.opk", "plain.opk", false, ""},
        {"by-a.opk", "plain.opk", true, "plain.opk"},
        {"by-a.opk", "by-b.opk", true, "by-b.opk"},
        {"plain.opk", "by-a.opk", true, "plain.opk"},
        {"by-b.opk", "by-a.opk", true, "by-b.opk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drivers) + " " + c.file + (c.required ? " required" : ""));
        Plan plan;
        plan.source = "P";
        plan.drivers.push_back({"*", {dir_ + "/" + c.drivers, c.drivers, true}});
        plan.files.push_back({dir_ + "/" + c.file, c.file, true});
        error.clear();
        bool served = check_plan(&plan, c.required ? &signers : nullptr, &error);
        EXPECT_EQ(served, *c.refused == 0) << error;
        if (served) {
            EXPECT_GT(plan.files[0].size, 0u);
            EXPECT_NE(plan.drivers[0].file.inode, 0u);
            continue;
        }
        // A refusal says where the file stands in the plan: "P: drivers " for a driver package,
        // "P: " for a file. The drivers are checked first, so a plan with a bad driver package is
        // refused for that one.
        std::string named = (c.refused == std::string(c.drivers) ? "P: drivers " : "P: ") + dir_ + "/" + c.refused +
                            ": not served (packages must be signed by a key of " + dir_ + "/trust): ";
        EXPECT_EQ(error.substr(0, named.size()), named);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST_F(Handler, ScriptsAreHeldToTheRoutersChecksAndTheRequiredSigners) {
    // The plan's script is checked with the router's own parser: a script
    // the router would refuse is never served, and its refusal names the
    // file and the line.
    std::string why;
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/src' '" + dir_ + "/trust' && printf 'name: p\\nversion: 1\\n' > '" +
                      dir_ + "/src/PKGINFO'").c_str()),
              0);
    ASSERT_TRUE(libinstall::build_package(dir_ + "/src", dir_ + "/p.opk", {}, why)) << why;
    for (const char* name : {"a", "b"}) ASSERT_TRUE(libinstall::generate_key_files(dir_ + "/" + name, why)) << why;
    ASSERT_EQ(system(("cp '" + dir_ + "/a.pub' '" + dir_ + "/trust/'").c_str()), 0);
    RequiredSigners signers;
    std::string error;
    ASSERT_TRUE(read_required_signers(dir_ + "/trust", &signers, &error)) << error;
    auto signed_by = [&](const char* name, const std::string& text) {
        libinstall::SecretKey key;
        EXPECT_TRUE(libinstall::read_secret_key(dir_ + "/" + name + ".sec", key, why)) << why;
        // Returns the script with its signature as one text, so a case can append to it afterwards
        // and make a signature that no longer fits.
        return routerconf::sign_script_text(text, key);
    };
    // Correct in form and consistent: the DHCP range lies in the network of eth0 and leaves out
    // the interface's own address. The "inconsistent" case starts its range at that address and is
    // refused on the dhcp line.
    const std::string good =
        "# site 7\nset hostname site7\nset iface.eth0 10.7.0.1/16\nset dhcp.eth0 10.7.0.100 10.7.0.199\n";
    libinstall::SecretKey package_key;
    ASSERT_TRUE(libinstall::read_secret_key(dir_ + "/a.sec", package_key, why)) << why;
    // The plan needs a driver package and also lists p.opk. With both signed by the required key,
    // the script is the one thing left that can cause a refusal.
    ASSERT_TRUE(libinstall::sign_package(dir_ + "/p.opk", package_key, why)) << why;
    struct Case {
        const char* what;
        std::string text;
        bool required;
        const char* refusal;  // what follows "P: DIR/s.scr" in the refusal; "" when served
    } cases[] = {
        {"a good script", good, false, ""},
        {"an empty script", "", false, ""},
        {"signed by the required key", signed_by("a", good), true, ""},
        {"a bad value on line 3", "set hostname a\n\nset iface.eth0 10.7.0.1\n", false, ":3: iface.eth0: "},
        {"an unknown command", "# x\nhostname router-7\n", false, ":2: "},
        {"an unknown key", "set colour blue\n", false, ":1: "},
        {"a key given twice", "set hostname a\nset hostname b\n", false, ":2: "},
        {"a control character", "set hostname a\x1b[2J\n", false, ":1: "},
        {"inconsistent", "set iface.eth0 10.7.0.1/16\nset dhcp.eth0 10.7.0.1 10.7.0.9\n", false, ":2: dhcp.eth0: "},
        {"over the size limit", std::string(routerconf::kScriptLimit + 1, '#'), false,
         ": larger than 262144 bytes"},
        {"unsigned where signing is required", good, true,
         ": not served (scripts must be signed by a key of "},
        {"signed by another key", signed_by("b", good), true, ": not served (scripts must be signed by a key of "},
        {"changed after signing", signed_by("a", good) + "set hostname other\n", true, ": not served ("},
        {"signed, but refused by the router", signed_by("a", "set colour blue\n"), true, ":1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir_ + "/s.scr";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        Plan plan;
        plan.source = "P";
        plan.drivers.push_back({"*", {dir_ + "/p.opk", "p.opk", true}});
        plan.files.push_back({dir_ + "/p.opk", "p.opk", true});
        plan.files.push_back({path, "s.scr", false});
        error.clear();
        bool served = check_plan(&plan, c.required ? &signers : nullptr, &error);
        EXPECT_EQ(served, *c.refusal == 0) << error;
        if (served) {
            // Size and digest cover the file as it lies on disk, the signature included, since
            // these are the bytes the router receives.
            EXPECT_EQ(plan.files[1].size, c.text.size());
            libinstall::Sha256 hash;
            hash.update(c.text.data(), c.text.size());
            EXPECT_TRUE(plan.files[1].digest == hash.digest());
            continue;
        }
        std::string named = "P: " + path + c.refusal;
        EXPECT_EQ(error.substr(0, named.size()), named);
        // The refusal has to stay on one line even when the script it describes holds control
        // characters or line breaks.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(Plans, RouterFileNames) {
    HardwareAddress address{};
    bool lower = false;
    EXPECT_TRUE(plan_file_router("52-54-00-12-34-5f.plan", &address, &lower));
    EXPECT_EQ(address, (HardwareAddress{0x52, 0x54, 0x00, 0x12, 0x34, 0x5f}));
    EXPECT_TRUE(lower);
    address = {};
    EXPECT_TRUE(plan_file_router("52-54-00-12-34-5F.plan", &address, &lower));
    EXPECT_EQ(address, (HardwareAddress{0x52, 0x54, 0x00, 0x12, 0x34, 0x5f}));
    // Upper-case digits are still read as an address, with lower set to false. The caller can then
    // refuse the plan for that very router instead of overlooking the file and serving the
    // default.
    EXPECT_FALSE(lower);
    // Colons, another suffix, five bytes instead of six, no address at all, and a digit that is
    // not hexadecimal.
    for (const char* bad : {"52:54:00:12:34:56.plan", "52-54-00-12-34-56.plans", "52-54-00-12-34.plan",
                            "default.plan", "52-54-00-12-34-5g.plan"})
        EXPECT_FALSE(plan_file_router(bad, &address, &lower)) << bad;
}

TEST_F(Handler, BrokenPlansAreRefusedAndTheirRoutersGetNothing) {
    // Each case: a plan directory with a good default.plan and the entry
    // named; the router it was meant for must not fall back to the default.
    std::string pool = dir_ + "/pool";
    ASSERT_EQ(system(("mkdir -p '" + pool + "/src' && printf 'name: p\\nversion: 1\\n' > '" + pool + "/src/PKGINFO'")
                         .c_str()),
              0);
    std::string why;
    ASSERT_TRUE(libinstall::build_package(pool + "/src", pool + "/p.opk", {}, why)) << why;
    const HardwareAddress meant = {0x52, 0x54, 0x00, 0x12, 0x34, 0xab};
    struct Case {
        const char* what;
        const char* name;
        const char* text;    // null: a directory of that name
        const char* error;   // what the refusal says after the plan's path
    } cases[] = {
        {"upper case", "52-54-00-12-34-AB.plan", "drivers * pool/p.opk\nfile pool/p.opk\n",
         ": not read: a router's plan is named in lower case (52-54-00-12-34-ab.plan)"},
        {"empty", "52-54-00-12-34-ab.plan", "", ": no drivers line: a router would get no driver package"},
        {"no driver", "52-54-00-12-34-ab.plan", "file pool/p.opk\n", ": no drivers line"},
        {"no file", "52-54-00-12-34-ab.plan", "keep yes\ndrivers * pool/p.opk\n",
         ": no file to serve: a router would erase its disk and install nothing"},
        {"a directory", "52-54-00-12-34-ab.plan", nullptr, ": not a regular file"},
        {"a bad line", "52-54-00-12-34-ab.plan", "drivers * pool/p.opk\n\nfile\n", ":3: file takes a path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string plans = dir_ + "/plans-" + std::to_string(&c - cases);
        // Paths in a plan are relative to its directory, so each new directory gets a link to the
        // one pool of packages.
        ASSERT_EQ(system(("mkdir -p '" + plans + "' && ln -s ../pool '" + plans + "/pool'").c_str()), 0);
        std::ofstream(plans + "/default.plan") << "drivers * pool/p.opk\nfile pool/p.opk\n";
        std::string path = plans + "/" + c.name;
        if (c.text) std::ofstream(path) << c.text;
        else ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        PlanSet set;
        std::vector<std::string> errors;
        // A refused plan does not make loading fail: the result is true, errors holds one entry,
        // and the good default.plan is in force for other routers.
        ASSERT_TRUE(load_plan_directory(plans, nullptr, &set, &errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].substr(0, errors[0].find(c.name) + strlen(c.name)), "plan refused: " + path);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        ASSERT_TRUE(set.fallback);
        std::string told;
        // The refusal is remembered under the router's address. Falling back to the default would
        // have the router erase its disk for a plan that was not meant for it; told gives the
        // reason instead.
        EXPECT_EQ(set.plan_for(meant, &told), nullptr);
        EXPECT_NE(told.find(c.error), std::string::npos) << told;
        // Refused beside a good plan in other letters, too.
        if (std::string(c.what) == "upper case") {
            std::ofstream(plans + "/52-54-00-12-34-ab.plan") << "drivers * pool/p.opk\nfile pool/p.opk\n";
            errors.clear();
            ASSERT_TRUE(load_plan_directory(plans, nullptr, &set, &errors));
            // The upper-case file still blocks the address although a good plan for it now stands
            // beside it, so the outcome does not depend on which of the two is read first.
            EXPECT_EQ(set.plan_for(meant, &told), nullptr);
        }
    }
}

TEST(EventText, WhatComesFromOutsideCannotActOnATerminal) {
    // A hex escape in C++ runs on as long as hex digits follow. That is why the c of "Küche" is
    // written \x63 and "31m" stands in a literal of its own; joined up, they would become part of
    // the escape.
    struct Case {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"plain-1.opk", "plain-1.opk"},
        {"K\xc3\xbc\x63he \xe2\x82\xac \xf0\x9f\x93\xa6", "K\xc3\xbc\x63he \xe2\x82\xac \xf0\x9f\x93\xa6"},  // UTF-8 stays
        {"a\x1b[2Jb\x07", "a\\x1b[2Jb\\x07"},                  // C0
        {"x\x7fy", "x\\x7fy"},                                    // DEL
        {"\xc2\x9b" "31m", "\\u009b31m"},                          // C1, UTF-8 encoded (a CSI)
        {"\x9b" "31m", "\\x9b31m"},                                 // C1, raw: invalid UTF-8
        {"\xff\xc0\xaf\xed\xa0\x80\xe2\x82", "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82"},  // invalid, overlong, surrogate, cut
        {"back\\slash \"q\"", "back\\\\slash \"q\""},
        {"line\nend", "line\\x0aend"},
    };
    char pattern[] = "/tmp/event-json-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    std::string json;
    for (const Case& c : cases) {
        // A backslash in the input is doubled, so a name that really contains the characters \x1b
        // cannot be confused with an escaped control byte.
        EXPECT_EQ(base::visible_text(c.raw), c.shown) << c.raw;
        Event e{EventKind::file_started};
        e.file = c.raw;
        // The same raw name goes through the JSON writer, one object to a line, to be read back by
        // a real JSON parser below.
        json += event_json(e, 1) + "\n";
    }
    ASSERT_EQ(write(fd, json.data(), json.size()), ssize_t(json.size()));
    close(fd);
    // A reader that prints the values raw prints the log line's text.
    FILE* jq = popen(("jq -r .file '" + std::string(pattern) + "'").c_str(), "r");
    ASSERT_NE(jq, nullptr);
    std::string printed;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, jq)) > 0;) printed.append(buffer, n);
    // jq ends with 0 only if it could parse its input, so this covers the syntax, and the
    // comparison below covers the values and their order.
    EXPECT_EQ(pclose(jq), 0) << "jq could not read the events";
    unlink(pattern);
    std::string expected;
    for (const Case& c : cases) expected += c.shown + "\n";
    EXPECT_EQ(printed, expected);
}

TEST(Frames, FragmentsReassembleIntoTheDatagramWithValidChecksums) {
    for (int mtu : {576, 1500, 9000}) {
        // With an MTU of 1500 a packet has room for 1480 bytes after the IP header. 1473 bytes and
        // the 8 of the UDP header make 1481, one too many, so this is the smallest size that needs
        // a second fragment there.
        for (size_t n : {size_t(20), size_t(1473), size_t(4096)}) {
            SCOPED_TRACE(std::to_string(mtu) + " " + std::to_string(n));
            std::vector<uint8_t> data(n);
            for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 13 + 1);
            Fragments fragments;
            uint32_t source = htonl(0xa9fe0001);
            ASSERT_TRUE(build_fragments(data.data(), n, source, 0x1234, mtu, &fragments));
            std::vector<uint8_t> udp;
            for (int k = 0; k < fragments.count; ++k) {
                const uint8_t* ip = static_cast<const uint8_t*>(fragments.packets[k].iov_base);
                size_t size = fragments.packets[k].iov_len;
                EXPECT_LE(size, size_t(mtu));
                // The sum over a header that contains its own correct checksum comes out as 0, so
                // no field has to be blanked first.
                EXPECT_EQ(internet_checksum(ip, 20), 0) << "header checksum";
                EXPECT_EQ(size_t(ip[2] << 8 | ip[3]), size);
                EXPECT_EQ(ip[4] << 8 | ip[5], 0x1234);
                unsigned flags = unsigned(ip[6] << 8 | ip[7]);
                // 0x2000 is the "more fragments" bit, set on all but the last packet.
                EXPECT_EQ(bool(flags & 0x2000), k + 1 < fragments.count);
                // The low 13 bits give the offset in units of 8 bytes. That it equals the bytes
                // gathered so far shows that the fragments come in order, without gap or overlap.
                EXPECT_EQ((flags & 0x1fff) * 8u, udp.size());
                EXPECT_EQ(0, std::memcmp(ip + 16, "\xff\xff\xff\xff", 4));
                udp.insert(udp.end(), ip + 20, ip + size);
            }
            ASSERT_EQ(udp.size(), n + 8);
            EXPECT_EQ(udp[0] << 8 | udp[1], 5000);
            EXPECT_EQ(udp[2] << 8 | udp[3], 5000);
            EXPECT_EQ(size_t(udp[4] << 8 | udp[5]), n + 8);
            EXPECT_EQ(0, std::memcmp(udp.data() + 8, data.data(), n));
            // The UDP checksum also covers a pseudo header that is not sent: source, destination,
            // a zero byte, protocol 17 and the UDP length. It is built by hand here from the
            // values used above.
            uint8_t pseudo[12] = {0xa9, 0xfe, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0, 17,
                                  uint8_t((n + 8) >> 8), uint8_t(n + 8)};
            // internet_checksum returns the complement of the sum. Inverting it gives the plain
            // sum back, which can then be carried into the second call as if both pieces were one.
            uint32_t sum = uint16_t(~internet_checksum(pseudo, 12));
            EXPECT_EQ(internet_checksum(udp.data(), udp.size(), sum), 0) << "UDP checksum";
        }
    }
}

TEST(Frames, ChecksumIsTheSumOfBigEndianWords) {
    // The sum as the definition gives it, 16 bits at a time.
    auto reference = [](const uint8_t* bytes, size_t n, uint32_t sum) {
        uint64_t total = sum;
        for (size_t i = 0; i + 1 < n; i += 2) total += uint32_t(bytes[i] << 8 | bytes[i + 1]);
        // An odd last byte counts as the high half of a word whose low half is zero.
        if (n & 1) total += uint32_t(bytes[n - 1] << 8);
        while (total >> 16) total = (total & 0xffff) + (total >> 16);
        return uint16_t(~total);
    };
    std::vector<uint8_t> data(4200);
    // A generator with a fixed start, so a failure comes up again with the same bytes.
    uint32_t state = 12345;
    for (uint8_t& byte : data) byte = uint8_t((state = state * 1103515245 + 12345) >> 16);
    // Lengths on both sides of each word size, from every start within a
    // word, the large ones, bytes all 0xff (carries at every step), and a
    // carried-in sum.
    std::vector<uint8_t> ones(4096, 0xff);
    for (size_t start = 0; start < 8; ++start)
        for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 20, 31, 40, 1473, 4096, 4104}) {
            SCOPED_TRACE(std::to_string(start) + " " + std::to_string(n));
            EXPECT_EQ(internet_checksum(data.data() + start, n), reference(data.data() + start, n, 0));
            // 0x1fffe no longer fits 16 bits, so this checks that a carried-in sum is folded as
            // well; it folds to 0xffff.
            EXPECT_EQ(internet_checksum(data.data() + start, n, 0x1fffe), reference(data.data() + start, n, 0x1fffe));
            // The list goes up to 4104, beyond the 4096 bytes of ones, so that length is left out
            // for them.
            if (n <= ones.size()) {
                EXPECT_EQ(internet_checksum(ones.data(), n), reference(ones.data(), n, 0));
            }
        }
}

TEST(Frames, OnlyIntactDatagramsFromPortToPortAreTaken) {
    const uint32_t own = htonl(0xa9fe0001);
    uint8_t payload[24];
    for (size_t i = 0; i < sizeof payload; ++i) payload[i] = uint8_t(i * 5 + 1);
    Fragments fragments;
    ASSERT_TRUE(build_fragments(payload, sizeof payload, htonl(0xa9fe0002), 7, 1500, &fragments));
    ASSERT_EQ(fragments.count, 1);
    const auto* built = static_cast<const uint8_t*>(fragments.packets[0].iov_base);
    const std::vector<uint8_t> good(built, built + fragments.packets[0].iov_len);
    // The checksum field has to be zero while the sum is taken; the result is stored high byte
    // first.
    auto rewrite_ip_sum = [](std::vector<uint8_t>& p) {
        p[10] = p[11] = 0;
        uint16_t sum = internet_checksum(p.data(), 20);
        p[10] = uint8_t(sum >> 8);
        p[11] = uint8_t(sum);
    };
    struct Case {
        const char* what;
        void (*change)(std::vector<uint8_t>&);
        bool checksum_known;
        bool taken;
    };
    // The packet has 20 bytes of IP header, 8 of UDP and 24 of payload, so byte 30 is in the
    // payload, 21 and 23 end the two ports, and 26 and 27 are the UDP checksum, where 0 means none
    // was sent. Changing the destination also spoils the UDP checksum through the pseudo header,
    // which is why the case for the machine's own address counts it as already checked.
    const Case cases[] = {
        {"intact", [](std::vector<uint8_t>&) {}, false, true},
        {"to this machine's own address", [](std::vector<uint8_t>& p) { p[16] = 0xa9, p[17] = 0xfe, p[18] = 0, p[19] = 1; }, true, true},
        {"to another address", [](std::vector<uint8_t>& p) { p[19] = 0xfe; }, false, false},
        {"a payload byte changed", [](std::vector<uint8_t>& p) { p[30] ^= 1; }, false, false},
        {"a payload byte changed, checked by the link", [](std::vector<uint8_t>& p) { p[30] ^= 1; }, true, true},
        {"no UDP checksum", [](std::vector<uint8_t>& p) { p[26] = p[27] = 0; p[30] ^= 1; }, false, true},
        {"header checksum wrong", [](std::vector<uint8_t>& p) { p[8] = 1; }, true, false},
        {"from another port", [](std::vector<uint8_t>& p) { p[21] ^= 1; }, true, false},
        {"to another port", [](std::vector<uint8_t>& p) { p[23] ^= 1; }, true, false},
        {"a fragment", [](std::vector<uint8_t>& p) { p[6] = 0x20; }, true, false},
        {"a later fragment", [](std::vector<uint8_t>& p) { p[7] = 1; }, true, false},
        {"not UDP", [](std::vector<uint8_t>& p) { p[9] = 6; }, true, false},
        {"UDP length beyond the packet", [](std::vector<uint8_t>& p) { p[25] = uint8_t(p[25] + 1); }, true, false},
        {"IP length beyond what came", [](std::vector<uint8_t>& p) { p[3] = uint8_t(p[3] + 1); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> packet = good;
        c.change(packet);
        // The header checksum is made good again after each change, so that a packet is refused
        // for the change itself; just the case about that checksum keeps it wrong.
        if (std::string(c.what) != "header checksum wrong") rewrite_ip_sum(packet);
        size_t n = 0;
        const uint8_t* datagram = installation_datagram(packet.data(), packet.size(), own, c.checksum_known, &n);
        ASSERT_EQ(datagram != nullptr, c.taken);
        if (!datagram) continue;
        ASSERT_EQ(n, sizeof payload);
        // These cases alter a payload byte on purpose, also the one without a UDP checksum, so
        // their contents cannot equal the original. Being taken with the right length is all they
        // have to show.
        if (std::string(c.what).find("changed") == std::string::npos && std::string(c.what) != "no UDP checksum") {
            EXPECT_EQ(0, std::memcmp(datagram, payload, n));
        }
    }
    // Too short for the headers, and a packet of another version.
    size_t n = 0;
    // 27 bytes are one less than the two headers need together, 20 and 8.
    EXPECT_EQ(installation_datagram(good.data(), 27, own, true, &n), nullptr);
    std::vector<uint8_t> six = good;
    // The high four bits hold the IP version, now 6; the low four still give a header of five
    // words.
    six[0] = 0x65;
    EXPECT_EQ(installation_datagram(six.data(), six.size(), own, true, &n), nullptr);
}

}  // namespace
