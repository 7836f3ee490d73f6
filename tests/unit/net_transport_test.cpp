// Packet rules of one conversation, the request header, and the parts of
// endpoint discovery that need no real interface.
#include "netinstall/transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "netinstall/link_endpoint.h"

namespace {

// The 0x02 in the first byte marks a locally administered address. The addresses differ only in
// the last byte, so a comparison that stops early would mix them up.
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t kPeer[6] = {0x02, 0, 0, 0, 0, 0x0b};
const uint8_t kOther[6] = {0x02, 0, 0, 0, 0, 0x0c};
const uint8_t kZero[6] = {};

// A conversation either still looking for its server (no peer, nothing
// sent) or in the middle of an exchange with it (3 sent, 2 accepted).
LinkState state(bool peer_known) {
    LinkState link;
    std::memcpy(link.own_address, kOwn, 6);
    if (peer_known) {
        // With these counters the next packet must have sequence 3 and may acknowledge anything up
        // to 3.
        std::memcpy(link.peer_address, kPeer, 6);
        link.sent_sequence = 3;
        link.received_sequence = 2;
    }
    return link;
}

// A cleared packet from source to destination.
NetPacket addressed(const uint8_t* source, const uint8_t* destination) {
    NetPacket packet;
    // Clearing also sets length, sequence and acknowledgement to 0, so a test needs to set only
    // the fields it is about.
    packet.clear();
    std::memcpy(packet.source(), source, 6);
    std::memcpy(packet.destination(), destination, 6);
    return packet;
}

// valid covers size and addresses, accepted also the two counters. A packet that is not valid is
// therefore never expected to be accepted.
struct RuleCase {
    // This text also becomes the test's name, so two rows must still differ after their
    // punctuation is replaced.
    const char* what;
    bool peer_known;
    const uint8_t* source;
    const uint8_t* destination;
    uint16_t length;
    // With length 4 and offset -1, for example, 23 bytes are reported for a packet that claims 24.
    int size_offset;  // bytes received = 20 + length + size_offset
    uint16_t sequence;
    uint16_t acknowledgement;
    bool valid;
    bool accepted;
};

// While no server is known, the expected sequence is 1 and the only possible acknowledgement is 0.
// Once it is known they are 3 and at most 3. Each rejected row breaks one rule and keeps to the
// others, so a failure points at that rule.
const RuleCase kRules[] = {
    {"first reply to a broadcast", false, kPeer, kOwn, 4, 0, 1, 0, true, true},
    {"in-sequence reply from the server", true, kPeer, kOwn, 4, 0, 3, 3, true, true},
    {"acknowledging an earlier request", true, kPeer, kOwn, 4, 0, 3, 1, true, true},
    {"empty payload in sequence", true, kPeer, kOwn, 0, 0, 3, 3, true, true},
    {"19 bytes", false, kPeer, kOwn, 0, -1, 1, 0, false, false},
    {"one byte more than 20 + length", true, kPeer, kOwn, 4, 1, 3, 3, false, false},
    {"one byte less than 20 + length", true, kPeer, kOwn, 4, -1, 3, 3, false, false},
    {"own source (the broadcast echoed)", false, kOwn, kZero, 4, 0, 1, 0, false, false},
    {"own source once the server is known", true, kOwn, kOwn, 4, 0, 3, 3, false, false},
    {"zero destination while no server is known", false, kOther, kZero, 4, 0, 1, 0, true, true},
    {"zero destination once the server is known", true, kPeer, kZero, 4, 0, 3, 3, false, false},
    {"addressed to another machine", false, kPeer, kOther, 4, 0, 1, 0, false, false},
    {"another source once the server is known", true, kOther, kOwn, 4, 0, 3, 3, false, false},
    {"acknowledgement beyond sent_sequence", true, kPeer, kOwn, 4, 0, 3, 4, true, false},
    {"acknowledgement beyond nothing sent", false, kPeer, kOwn, 4, 0, 1, 1, true, false},
    {"duplicate sequence", true, kPeer, kOwn, 4, 0, 2, 3, true, false},
    {"sequence out of order", true, kPeer, kOwn, 4, 0, 4, 3, true, false},
    {"old sequence", true, kPeer, kOwn, 4, 0, 1, 1, true, false},
};

class PacketRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PacketRules, ValidityAndAcceptance) {
    const RuleCase& c = GetParam();
    LinkState link = state(c.peer_known);
    NetPacket packet = addressed(c.source, c.destination);
    packet.set_length(c.length);
    packet.set_sequence(c.sequence);
    packet.set_acknowledgement(c.acknowledgement);
    int n = NET_HEADER_SIZE + c.length + c.size_offset;
    uint32_t received = link.received_sequence;
    // is_valid is asked first because accept moves the counter on; it must not change the state
    // itself.
    EXPECT_EQ(link.is_valid(packet, n), c.valid);
    EXPECT_EQ(link.accept(packet, n), c.accepted);
    EXPECT_EQ(link.received_sequence, received + (c.accepted ? 1 : 0)) << "counted only when accepted";
    // The first accept raised received_sequence, so the same sequence number is now one behind
    // what is expected.
    if (c.accepted) {
        EXPECT_FALSE(link.accept(packet, n)) << "the same packet again is a duplicate";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PacketRules, ::testing::ValuesIn(kRules), [](const auto& info) {
    std::string name;
    // Test names may hold only letters, digits and underscores. The cast matters because isalnum
    // is undefined for a negative char.
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
    return name;
});

TEST(PacketRules, FailedReceiveIsNeverValid) {
    LinkState link = state(false);
    NetPacket packet = addressed(kPeer, kZero);
    // Sequence 1 is the one expected next, so the received size is the only reason left to refuse
    // the packet.
    packet.set_sequence(1);
    EXPECT_FALSE(link.accept(packet, -1));
    EXPECT_FALSE(link.accept(packet, 0));
    EXPECT_EQ(link.received_sequence, 0u);
}

TEST(PacketRules, SixteenBitFieldNeverReachesAFullCounterPast65535) {
    LinkState link = state(true);
    // The next sequence would be 65536, whose low sixteen bits are 0. The comparison must use the
    // full counter, or a packet with sequence 0 would be taken for the next one.
    link.received_sequence = 65535;
    // Kept high so that the packet's acknowledgement of 0 is in range and cannot be what causes
    // the refusal.
    link.sent_sequence = 70000;
    NetPacket packet = addressed(kPeer, kOwn);
    for (uint32_t sequence : {0u, 1u, 65535u}) {
        packet.set_sequence(uint16_t(sequence));
        EXPECT_FALSE(link.accept(packet, NET_HEADER_SIZE)) << sequence;
    }
}

TEST(Stamp, WritesTheNextSequenceTheLastAcceptedAndBothAddresses) {
    LinkState link = state(true);
    link.sent_sequence = 2;
    link.received_sequence = 7;
    NetPacket packet;
    packet.clear();
    std::memcpy(packet.payload(), "RETR", 4);
    // The payload is written before stamping; stamp fills in only the header and is given the
    // payload's length.
    link.stamp(packet, 4);
    // The counter is raised first and the raised value is sent, so 2 becomes 3 both here and in
    // the packet.
    EXPECT_EQ(link.sent_sequence, 3u);
    EXPECT_EQ(link.received_sequence, 7u);
    // Own address, peer address, then length 4, sequence 3 and acknowledgement 7 as two bytes
    // each, low byte first.
    const uint8_t expected[20] = {0x02, 0, 0, 0, 0, 0x0a, 0x02, 0, 0, 0, 0, 0x0b, 0, 0, 4, 0, 3, 0, 7, 0};
    EXPECT_EQ(std::memcmp(packet.bytes, expected, 20), 0);
    EXPECT_EQ(packet.wire_size(), 24);
}

TEST(Stamp, CarriesTheCountersLowSixteenBitsLittleEndian) {
    LinkState link = state(true);
    link.sent_sequence = 0x12340;
    link.received_sequence = 0x1abcd;
    NetPacket packet;
    packet.clear();
    // The sequence becomes 0x12341, of which 0x2341 is sent as 41 23. The acknowledgement 0x1abcd
    // loses its top digit and goes out as cd ab.
    link.stamp(packet, 0x0102);
    EXPECT_EQ(packet.bytes[14], 0x02);
    EXPECT_EQ(packet.bytes[15], 0x01);
    EXPECT_EQ(packet.bytes[16], 0x41);
    EXPECT_EQ(packet.bytes[17], 0x23);
    EXPECT_EQ(packet.bytes[18], 0xcd);
    EXPECT_EQ(packet.bytes[19], 0xab);
}

TEST(Stamp, ResetKeepsTheAddresses) {
    LinkState link = state(true);
    // Only the counters start again, so a new exchange with the same peer needs no new address
    // setup.
    link.reset();
    EXPECT_EQ(link.sent_sequence, 0u);
    EXPECT_EQ(link.received_sequence, 0u);
    EXPECT_EQ(std::memcmp(link.own_address, kOwn, 6), 0);
    EXPECT_EQ(std::memcmp(link.peer_address, kPeer, 6), 0);
}

TEST(InterfaceName, FirstWordUpToItsColon) {
    // Leading blanks and tabs are skipped, and the name ends at a colon or a blank, whichever
    // comes first. So "eth1:42" gives eth1 although no blank follows the colon.
    struct Case {
        const char* line;
        const char* name;  // null: no name
    } cases[] = {
        {"  eth0: 1234 5 0 0 0 0 0 0 1234 5 0 0 0 0 0 0\n", "eth0"},
        {"eth1:42 0 0 0 0 0 0 0 0\n", "eth1"},
        {"    lo:       0       0\n", "lo"},
        {"\twlan0 : 0\n", "wlan0"},
        {"\n", nullptr},
        {"", nullptr},
        {"abcdefghijklmnop: 0 0\n", nullptr},  // 16 characters do not fit an interface name
    };
    for (const Case& c : cases) {
        // Sixteen bytes hold at most 15 characters and the NUL, which is why the name of 16
        // letters is refused rather than cut.
        char name[16] = "unchanged";
        bool found = interface_name_from_line(c.line, name, sizeof name);
        EXPECT_EQ(found, c.name != nullptr) << c.line;
        if (c.name && found) {
            EXPECT_STREQ(name, c.name) << c.line;
        }
    }
}

TEST(HardwareAddressText, UpperCaseHexWithColons) {
    const uint8_t address[6] = {0x02, 0x1a, 0x2b, 0x0a, 0xff, 0x01};
    EXPECT_STREQ(format_hardware_address(address), "02:1A:2B:0A:FF:01");
    const char* first = format_hardware_address(kOwn);
    // Both calls give the same pointer, so the second overwrites the first text. A caller has to
    // use or copy the result before the next call.
    EXPECT_EQ(first, format_hardware_address(kPeer)) << "one shared buffer";
    // Read through the first pointer, the text is now that of kPeer, ending in 0B instead of 0A.
    EXPECT_STREQ(first, "02:00:00:00:00:0B");
}

// Interface lists that must give no endpoint and touch no interface: only
// the loopback interface (no hardware address) and names that do not exist.
TEST(Discovery, ListsWithoutAnOpenableInterfaceGiveNoEndpoints) {
    // The first two lines count as headings, as in /proc/net/dev; h1 and h2 take their place here.
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty file", ""},
        {"one heading line", "Inter-|   Receive\n"},
        {"headings only", "Inter-|   Receive\n face |bytes\n"},
        {"headings without line ends", "Inter-|   Receive"},
        {"loopback only", "h1\nh2\n    lo: 0 0 0\n"},
        {"loopback behind an overlong line",
         "h1\nh2\n" + std::string(700, 'x') + "\n    lo: 0 0 0\n"},
        {"an interface that does not exist", "h1\nh2\n    lo: 0 0\n  qzx9nosuch0: 0 0\n"},
    };
    char pattern[] = "/tmp/net_discovery.XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the content is written through a stream for each case.
    close(fd);
    for (const Case& c : cases) {
        // Truncation removes the previous case's content, and the temporary stream closes at the
        // end of the statement, so discovery reads the complete new text.
        std::ofstream(pattern, std::ios::binary | std::ios::trunc) << c.content;
        EndpointList list = discover_endpoints_from(pattern);
        EXPECT_TRUE(list.empty()) << c.what;
    }
    unlink(pattern);
    // A list that cannot be opened gives the same empty result as one without interfaces.
    EXPECT_TRUE(discover_endpoints_from("/nonexistent/net/dev").empty());
}

}  // namespace
