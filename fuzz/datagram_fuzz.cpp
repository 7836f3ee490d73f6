// Incoming datagrams through the transport's acceptance and the protocol's
// payload checks. The input is a client address and a sequence of
// datagrams (a 2-byte length, then the bytes). Properties: only a complete
// datagram of this conversation, not the client's own, numbered next and
// acknowledging nothing unsent is accepted, each acceptance counts exactly
// one; the peer, once known, is the only sender accepted; a file header
// taken has an ended name within its field and no negative size; a
// configuration path taken stays directly below "/mnt".
#include <algorithm>
#include <cstring>
#include <string>

#include "base/net_packet.h"
#include "fuzz/fuzz_support.h"
#include "netinstall/protocol.h"
#include "netinstall/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < NET_ADDRESS_SIZE + 1) return 0;
    LinkState link;
    std::memcpy(link.own_address, data, NET_ADDRESS_SIZE);
    // The sequence this side has sent so far, as stamp() leaves it.
    link.sent_sequence = data[NET_ADDRESS_SIZE];
    std::size_t at = NET_ADDRESS_SIZE + 1;
    while (at + 2 <= size) {
        std::size_t n = (data[at] | (data[at + 1] << 8)) % (NET_PACKET_SIZE + 1);
        at += 2;
        n = std::min(n, size - at);
        NetPacket packet;
        packet.clear();
        std::memcpy(packet.bytes, data + at, n);
        at += n;

        LinkState before = link;
        bool accepted = link.accept(packet, int(n));
        if (!accepted) {
            FUZZ_CHECK(link.received_sequence == before.received_sequence);
            continue;
        }
        FUZZ_CHECK(before.is_valid(packet, int(n)));
        FUZZ_CHECK(link.received_sequence == before.received_sequence + 1);
        FUZZ_CHECK(uint16_t(link.received_sequence) == packet.sequence());
        FUZZ_CHECK(packet.acknowledgement() <= before.sent_sequence);
        FUZZ_CHECK(int(n) == packet.wire_size() && packet.length() <= NET_MAX_PAYLOAD);
        FUZZ_CHECK(!net_address_equal(packet.source(), link.own_address));
        if (!net_address_is_zero(link.peer_address)) {
            FUZZ_CHECK(net_address_equal(packet.source(), link.peer_address));
        } else {
            // The first datagram taken fixes the peer, as the client does with an offer.
            std::memcpy(link.peer_address, packet.source(), NET_ADDRESS_SIZE);
        }

        bool keep = true;
        if (!parse_offer(packet.text(), packet.length(), &keep)) FUZZ_CHECK(!keep);
        char name[NET_NAME_FIELD + 1];
        std::memset(name, 'x', sizeof name);
        std::size_t name_length = 0;
        int32_t file_size = -1;
        if (parse_file_header(packet.text(), packet.length(), name, &name_length, &file_size)) {
            FUZZ_CHECK(file_size >= 0);
            std::size_t kept = strnlen(name, sizeof name);
            FUZZ_CHECK(kept < sizeof name && kept <= name_length);
            char path[128];
            if (configuration_path(name, path, sizeof path)) {
                std::string p(path);
                FUZZ_CHECK(p.compare(0, 5, "/mnt/") == 0 && p.size() > 5);
                std::string leaf = p.substr(5);
                FUZZ_CHECK(leaf.find('/') == std::string::npos && leaf != "." && leaf != "..");
            }
        }
    }
    return 0;
}
