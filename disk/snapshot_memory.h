// Memory for the blocks of a configuration snapshot.
//
// Blocks are carved one after another out of regions of REGION_SIZE bytes,
// each aligned to its size: a block finds its region by its address, and
// the kernel can back a whole region with one huge page, so that a store
// of hundreds of megabytes costs a fault per 2 MiB instead of one per
// 4 KiB page, and fewer page-table walks when it is written back. A region
// goes back to the system with its last block.
#pragma once

#include <cstddef>

struct SnapshotRegion;

// Size and alignment of a region.
constexpr size_t SNAPSHOT_REGION_SIZE = size_t{2} << 20;
// The largest block that carve() hands out.
constexpr size_t SNAPSHOT_MAX_CARVE = SNAPSHOT_REGION_SIZE / 2;

// Carves the blocks of one snapshot that is being built. It holds the
// region it carves from, which stays while empty, until it is destroyed;
// every other region lives as long as its blocks. Neither copied nor moved.
class SnapshotCarver {
public:
    SnapshotCarver() = default;
    SnapshotCarver(const SnapshotCarver&) = delete;
    SnapshotCarver& operator=(const SnapshotCarver&) = delete;
    ~SnapshotCarver();

    // Memory for a block of bytes (at most SNAPSHOT_MAX_CARVE), aligned
    // for any block header; null when memory runs out. The first region
    // stays in small pages, so that a store of a few files costs a few
    // pages; the later ones may be huge pages.
    [[nodiscard]] void* carve(size_t bytes);

    // Where the next block will be carved.
    struct Position {
        SnapshotRegion* region;
        size_t used;
    };
    Position position() const;

    // Carves the next block at position again. Every block carved since
    // position was taken must have been released (release_carved) first,
    // and a block carved before it must still be held (or nothing was
    // carved before it); the released memory is then used again.
    void rewind(const Position& position);

private:
    SnapshotRegion* region_ = nullptr;
    bool first_region_ = true;
};

// Gives back a block that a SnapshotCarver handed out, whose first bytes
// were in use (what AddressSanitizer then treats as freed); its region is
// unmapped with its last block once no carver holds it.
void release_carved(void* block, size_t bytes);
