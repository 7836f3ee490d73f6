// A checked copy of what an installation must not lose while it erases the
// disk (the kept configuration store, the staging script), in the sectors
// between the partition table and the first partition: partitioning and
// formatting never write there, so the copy outlives a power cut at any
// moment of the erasure, and the next installation can take it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The area: sectors 1 to 62 of the disk.
constexpr off_t GAP_COPY_OFFSET = 512;
constexpr size_t GAP_COPY_AREA = 62 * 512;
// Its header: magic, lengths, flags and a SHA-256 over header and payload.
constexpr size_t GAP_COPY_HEADER = 56;
// The most payload (record stream and script together) that the area holds.
constexpr size_t GAP_COPY_CAPACITY = GAP_COPY_AREA - GAP_COPY_HEADER;

// Whether the area lies wholly before a first partition that starts at
// first_sector (partitioning then leaves it alone, and clearing it leaves
// the partition alone).
constexpr bool gap_copy_fits_before(uint32_t first_sector) {
    return uint64_t{first_sector} * 512 >= GAP_COPY_OFFSET + GAP_COPY_AREA;
}

// What a copy carries: the record stream of a configuration snapshot
// (empty: none) and the staging script (has_script false: none; a script
// may be empty).
struct GapCopy {
    std::string configuration;
    bool has_script = false;
    std::string script;

    // True when there is nothing to carry.
    bool empty() const { return configuration.empty() && !has_script; }
    // Bytes of payload.
    size_t size() const { return configuration.size() + script.size(); }
};

// Reads the copy in the gap of device into copy; true only when the area
// holds a copy that carries something and whose magic, lengths, flags and
// digest are right (zeros, another boot loader's code or a torn write give
// false and leave copy empty).
[[nodiscard]] bool read_gap_copy(const char* device, GapCopy& copy);

// Writes copy over the whole area in one write (an empty copy: zeros, which
// clears it) and flushes it to the medium, the disk's write cache included.
// False when copy is larger than GAP_COPY_CAPACITY (nothing written), or
// when the device cannot be opened, written or flushed.
[[nodiscard]] bool write_gap_copy(const char* device, const GapCopy& copy);

// Zeros the area and flushes it: no copy is left (nor the store's secrets).
[[nodiscard]] bool clear_gap_copy(const char* device);
