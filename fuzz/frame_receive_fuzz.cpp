// IPv4 packets as a server's frame receiver takes them from the link. The
// input is a flag byte (bit 0: the link vouched for the checksum), the
// receiver's own address (4 bytes), then the packet. Properties: a
// datagram taken lies wholly inside the packet, right after a UDP header
// from port 5000 to port 5000 that gives its length, in a packet that is
// no fragment, whose header checksum holds, and that is addressed to all
// or to the receiver.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "netframes/frames.h"
#include "netframes/receive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    bool checksum_known = data[0] & 1;
    std::uint32_t own;
    std::memcpy(&own, data + 1, 4);
    // A copy of exactly the packet's size, so that a read past it is seen.
    std::vector<std::uint8_t> packet(data + 5, data + size);
    std::size_t n = 0;
    const std::uint8_t* taken = installation_datagram(packet.data(), packet.size(), own, checksum_known, &n);
    if (!taken) return 0;
    const std::uint8_t* ip = packet.data();
    std::size_t header = std::size_t(ip[0] & 15) * 4;
    const std::uint8_t* udp = ip + header;
    if (taken != udp + 8 || taken + n > ip + packet.size()) __builtin_trap();
    if ((udp[0] << 8 | udp[1]) != 5000 || (udp[2] << 8 | udp[3]) != 5000) __builtin_trap();
    if (std::size_t(udp[4] << 8 | udp[5]) != n + 8) __builtin_trap();
    if (((ip[6] << 8 | ip[7]) & 0x3fff) != 0 || internet_checksum(ip, header) != 0) __builtin_trap();
    bool to_all = std::memcmp(ip + 16, "\xff\xff\xff\xff", 4) == 0;
    if (!to_all && (own == 0 || std::memcmp(ip + 16, &own, 4) != 0)) __builtin_trap();
    return 0;
}
