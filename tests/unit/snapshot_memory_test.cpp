// The memory of the configuration snapshot's blocks: blocks carved one
// after another out of aligned regions, regions unmapped with their last
// block, memory given back by a rewind used again.
#include "disk/snapshot_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

// A block of the snapshot's ordinary size, header included.
constexpr size_t BLOCK = 16024;

uintptr_t address(const void* block) { return reinterpret_cast<uintptr_t>(block); }
uintptr_t region_start(const void* block) { return address(block) & ~(SNAPSHOT_REGION_SIZE - 1); }

// True while the page at address is mapped.
bool mapped(uintptr_t start) {
    auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (::msync(reinterpret_cast<void*>(start & ~(page - 1)), page, MS_ASYNC) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

// Carves count blocks of bytes each, filling every byte with its index.
std::vector<void*> carve(SnapshotCarver& carver, int count, size_t bytes = BLOCK) {
    std::vector<void*> blocks;
    for (int i = 0; i < count; ++i) {
        void* block = carver.carve(bytes);
        EXPECT_NE(block, nullptr);
        if (!block) break;
        std::memset(block, i & 0xff, bytes);
        blocks.push_back(block);
    }
    return blocks;
}

TEST(SnapshotMemoryTest, BlocksFollowOneAnotherWithinAlignedRegions) {
    SnapshotCarver carver;
    // Block sizes as the snapshot carves them: ordinary blocks and the odd
    // block of a long path, which must not break the alignment.
    std::vector<void*> blocks;
    std::vector<size_t> sizes;
    for (int i = 0; i < 400; ++i) {
        size_t bytes = i % 7 == 3 ? 24 + 1 + static_cast<size_t>(i) * 9 : BLOCK;
        void* block = carver.carve(bytes);
        ASSERT_NE(block, nullptr) << i;
        std::memset(block, i & 0xff, bytes);
        blocks.push_back(block);
        sizes.push_back(bytes);
    }
    std::set<uintptr_t> regions;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(address(blocks[i]) % 16, 0u);
        // Wholly within one region, past its header.
        EXPECT_GT(address(blocks[i]), region_start(blocks[i]));
        EXPECT_EQ(region_start(static_cast<char*>(blocks[i]) + sizes[i] - 1), region_start(blocks[i]));
        regions.insert(region_start(blocks[i]));
        if (i > 0 && region_start(blocks[i]) == region_start(blocks[i - 1])) {
            EXPECT_GE(address(blocks[i]), address(blocks[i - 1]) + sizes[i - 1]);
        }
        // Nothing carved later wrote over it.
        const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
        EXPECT_EQ(bytes[0], i & 0xff);
        EXPECT_EQ(bytes[sizes[i] - 1], i & 0xff);
    }
    EXPECT_GE(regions.size(), 3u);
    EXPECT_EQ(carver.carve(SNAPSHOT_MAX_CARVE + 1), nullptr);
    for (size_t i = 0; i < blocks.size(); ++i) release_carved(blocks[i], sizes[i]);
}

TEST(SnapshotMemoryTest, RegionsGoWithTheirLastBlockAndRewindUsesMemoryAgain) {
    const int per_region = static_cast<int>(SNAPSHOT_REGION_SIZE / BLOCK);
    uintptr_t first_region;
    std::vector<void*> kept;
    {
        SnapshotCarver carver;
        kept = carve(carver, 10);
        ASSERT_EQ(kept.size(), 10u);
        first_region = region_start(kept[0]);
        SnapshotCarver::Position mark = carver.position();
        // Three more regions, as a large file that is then taken back.
        std::vector<void*> later = carve(carver, 3 * per_region);
        ASSERT_EQ(later.size(), static_cast<size_t>(3 * per_region));
        std::set<uintptr_t> later_regions;
        for (void* block : later) later_regions.insert(region_start(block));
        later_regions.erase(first_region);
        ASSERT_GE(later_regions.size(), 2u);
        for (void* block : later) release_carved(block, BLOCK);
        carver.rewind(mark);
        for (uintptr_t region : later_regions) EXPECT_FALSE(mapped(region)) << std::hex << region;

        // The next block takes the place of the first one taken back.
        void* again = carver.carve(BLOCK);
        EXPECT_EQ(again, later[0]);
        // A region held by the carver stays while it holds no block.
        release_carved(again, BLOCK);
        for (void* block : kept) release_carved(block, BLOCK);
        EXPECT_TRUE(mapped(first_region));
        kept = carve(carver, 2);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(region_start(kept[0]), first_region);
    }
    // Without its carver the region lives as long as its blocks.
    EXPECT_TRUE(mapped(first_region));
    EXPECT_EQ(*static_cast<unsigned char*>(kept[1]), 1);
    release_carved(kept[0], BLOCK);
    EXPECT_TRUE(mapped(first_region));
    release_carved(kept[1], BLOCK);
    EXPECT_FALSE(mapped(first_region));
}

}  // namespace
