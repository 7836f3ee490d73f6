// The datagram layout of the network installation, shared by the installer's
// client and the installation server: a 20-byte header (little-endian 16-bit
// fields) followed by at most 4076 payload bytes.
#pragma once

#include <cstdint>
#include <cstring>

// UDP port of every endpoint, client and server alike.
inline constexpr uint16_t NETINSTALL_PORT = 5000;
// Header size, datagram limit and the payload that fits into it.
inline constexpr int NET_HEADER_SIZE = 20;
inline constexpr int NET_PACKET_SIZE = 4096;
inline constexpr int NET_MAX_PAYLOAD = NET_PACKET_SIZE - NET_HEADER_SIZE;
// Size of a hardware address.
inline constexpr int NET_ADDRESS_SIZE = 6;

// One datagram buffer: header at offset 0, payload at offset 20.
struct NetPacket {
    uint8_t bytes[NET_PACKET_SIZE];

    // Clears the whole buffer to zero.
    void clear() { std::memset(bytes, 0, sizeof bytes); }

    // Sender's hardware address (offset 0) and receiver's (offset 6).
    uint8_t* source() { return bytes; }
    const uint8_t* source() const { return bytes; }
    uint8_t* destination() { return bytes + 6; }
    const uint8_t* destination() const { return bytes + 6; }

    // The three 16-bit fields: payload length, sequence, acknowledgement.
    uint16_t length() const { return get16(14); }
    void set_length(uint16_t value) { put16(14, value); }
    uint16_t sequence() const { return get16(16); }
    void set_sequence(uint16_t value) { put16(16, value); }
    uint16_t acknowledgement() const { return get16(18); }
    void set_acknowledgement(uint16_t value) { put16(18, value); }

    // The payload, after the header.
    uint8_t* payload() { return bytes + NET_HEADER_SIZE; }
    const uint8_t* payload() const { return bytes + NET_HEADER_SIZE; }
    char* text() { return reinterpret_cast<char*>(payload()); }
    const char* text() const { return reinterpret_cast<const char*>(payload()); }

    // Size on the wire: header plus the length field.
    int wire_size() const { return NET_HEADER_SIZE + length(); }

private:
    uint16_t get16(int at) const { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
    void put16(int at, uint16_t value) {
        bytes[at] = uint8_t(value & 0xff);
        bytes[at + 1] = uint8_t(value >> 8);
    }
};

// True when all six bytes of the address are zero.
inline bool net_address_is_zero(const uint8_t* address) {
    static const uint8_t zero[NET_ADDRESS_SIZE] = {};
    return std::memcmp(address, zero, NET_ADDRESS_SIZE) == 0;
}

// True when the two addresses are the same six bytes.
inline bool net_address_equal(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, NET_ADDRESS_SIZE) == 0;
}
