#include "disk/snapshot_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define SNAPSHOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SNAPSHOT_ASAN 1
#endif
#endif

#ifdef SNAPSHOT_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

struct SnapshotRegion {
    size_t live;  // blocks carved and not yet released
    size_t used;  // bytes from the region's start that are carved (header included)
    bool held;    // a carver carves from it
};

namespace {

// The region's header takes the first bytes; blocks follow it.
constexpr size_t HEADER_SIZE = 64;
constexpr size_t BLOCK_ALIGNMENT = 16;
#ifdef SNAPSHOT_ASAN
// Under AddressSanitizer blocks are kept apart by poisoned bytes, so that
// a write past the end of one block is caught as on the heap.
constexpr size_t GAP = 32;
#else
constexpr size_t GAP = 0;
#endif

static_assert(sizeof(SnapshotRegion) <= HEADER_SIZE);
static_assert((SNAPSHOT_REGION_SIZE & (SNAPSHOT_REGION_SIZE - 1)) == 0);

SnapshotRegion* region_of(void* block) {
    return reinterpret_cast<SnapshotRegion*>(reinterpret_cast<uintptr_t>(block) & ~(SNAPSHOT_REGION_SIZE - 1));
}

// Maps a region aligned to its size: twice its size is mapped and what
// lies before and after the aligned part is unmapped again. Null when
// memory runs out.
SnapshotRegion* map_region(bool huge_pages) {
    void* span = ::mmap(nullptr, 2 * SNAPSHOT_REGION_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(span);
    uintptr_t aligned = (start + SNAPSHOT_REGION_SIZE - 1) & ~(SNAPSHOT_REGION_SIZE - 1);
    size_t before = aligned - start;
    size_t after = SNAPSHOT_REGION_SIZE - before;
    // Unmapping whole pages of a private anonymous mapping cannot fail.
    if (before > 0) (void)::munmap(span, before);
    if (after > 0) (void)::munmap(reinterpret_cast<void*>(aligned + SNAPSHOT_REGION_SIZE), after);
    auto* memory = reinterpret_cast<unsigned char*>(aligned);
    // Only a hint: without it (or without huge pages) the region is made of small pages.
    if (huge_pages) (void)::madvise(memory, SNAPSHOT_REGION_SIZE, MADV_HUGEPAGE);
    ASAN_POISON_MEMORY_REGION(memory + HEADER_SIZE, SNAPSHOT_REGION_SIZE - HEADER_SIZE);
    return new (memory) SnapshotRegion{0, HEADER_SIZE, true};
}

void unmap_region(SnapshotRegion* region) {
    ASAN_UNPOISON_MEMORY_REGION(region, SNAPSHOT_REGION_SIZE);
    (void)::munmap(region, SNAPSHOT_REGION_SIZE);
}

// The carver no longer carves from region; it goes if it holds no block.
void drop_hold(SnapshotRegion* region) {
    if (!region) return;
    region->held = false;
    if (region->live == 0) unmap_region(region);
}

}  // namespace

SnapshotCarver::~SnapshotCarver() { drop_hold(region_); }

void* SnapshotCarver::carve(size_t bytes) {
    if (bytes > SNAPSHOT_MAX_CARVE) return nullptr;
    size_t needed = (bytes + BLOCK_ALIGNMENT - 1) / BLOCK_ALIGNMENT * BLOCK_ALIGNMENT + GAP;
    if (!region_ || region_->used + needed > SNAPSHOT_REGION_SIZE) {
        SnapshotRegion* fresh = map_region(!first_region_);
        if (!fresh) return nullptr;
        first_region_ = false;
        drop_hold(region_);
        region_ = fresh;
    }
    unsigned char* block = reinterpret_cast<unsigned char*>(region_) + region_->used;
    region_->used += needed;
    ++region_->live;
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
    return block;
}

SnapshotCarver::Position SnapshotCarver::position() const { return {region_, region_ ? region_->used : 0}; }

void SnapshotCarver::rewind(const Position& position) {
    if (position.region != region_) {
        drop_hold(region_);
        region_ = position.region;
        if (region_) region_->held = true;
    }
    if (!region_) return;
    region_->used = position.used;
    auto* memory = reinterpret_cast<unsigned char*>(region_);
    ASAN_POISON_MEMORY_REGION(memory + region_->used, SNAPSHOT_REGION_SIZE - region_->used);
}

void release_carved(void* block, size_t bytes) {
    ASAN_POISON_MEMORY_REGION(block, bytes);
    SnapshotRegion* region = region_of(block);
    if (--region->live == 0 && !region->held) unmap_region(region);
}
