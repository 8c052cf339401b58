#include "OstrelPlatform/BlockPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace BlockPool = ostrel::platform::BlockPool;

// Under the address sanitizer the pool's runs are heap blocks, not parts of regions.
#if defined(__SANITIZE_ADDRESS__)
#define BLOCKS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BLOCKS_FROM_HEAP 1
#endif
#endif
#ifndef BLOCKS_FROM_HEAP
#define BLOCKS_FROM_HEAP 0
#endif

namespace {

// Checks that the blocks lie apart, and writes both ends of each: a block that overlapped
// another or ran past its region would show, or fault.
void fillAndCheck(std::vector<void*> blocks)
{
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        ASSERT_GE(static_cast<char*>(blocks[i + 1]) - static_cast<char*>(blocks[i]),
                  static_cast<std::ptrdiff_t>(BlockPool::BlockSize))
            << "blocks " << i << " and " << i + 1 << " overlap";
    for (void* block : blocks) {
        static_cast<volatile char*>(block)[0] = 1;
        static_cast<volatile char*>(block)[BlockPool::BlockSize - 1] = 1;
    }
}

struct Span {
    char* start;
    size_t blocks;
};

// The same for runs of blocks; and, where they come from regions, each lies inside one.
void fillAndCheck(std::vector<Span> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 0; i + 1 < runs.size(); ++i)
        ASSERT_GE(runs[i + 1].start - runs[i].start, static_cast<std::ptrdiff_t>(runs[i].blocks * BlockPool::BlockSize))
            << "runs " << i << " and " << i + 1 << " overlap";
    for (const Span& run : runs) {
        const size_t size = run.blocks * BlockPool::BlockSize;
        ASSERT_EQ(reinterpret_cast<uintptr_t>(run.start) % 64, 0u);
#if !BLOCKS_FROM_HEAP
        const auto first = reinterpret_cast<uintptr_t>(run.start);
        ASSERT_EQ(first / BlockPool::RegionSize, (first + size - 1) / BlockPool::RegionSize)
            << "a run of " << run.blocks << " crosses a region's end";
#endif
        static_cast<volatile char*>(run.start)[0] = 1;
        static_cast<volatile char*>(run.start)[size - 1] = 1;
    }
}

} // namespace

// A block lies at a multiple of its size, in the sanitizer's build too, where the pool's runs are
// heap blocks: the data reader finds the block of a list's room by its address alone.
TEST(BlockPool, RunsStartAtABlocksBoundary)
{
    for (const size_t blocks : {size_t(1), size_t(2), size_t(7), BlockPool::BlocksPerRegion}) {
        SCOPED_TRACE(blocks);
        std::vector<void*> runs;
        for (int i = 0; i < 8; ++i)
            runs.push_back(BlockPool::take(blocks));
        for (void* run : runs) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(run) % BlockPool::BlockSize, 0u);
            BlockPool::give(run, blocks);
        }
    }
}

// Runs of every length, taken while helpers fault regions in ahead (as for a large read) and
// from several threads, in regions left with holes of every size by runs given back: each run
// is whole and apart from every other, and the pool refuses a run no region can hold.
TEST(BlockPool, RunsOfBlocksNeverOverlapWhileHelpersFaultRegionsIn)
{
    EXPECT_THROW(BlockPool::take(0), std::bad_alloc);
    EXPECT_THROW(BlockPool::take(BlockPool::BlocksPerRegion + 1), std::bad_alloc);
    const size_t lengths[] = {1, 2, 3, 5, 8, 16, 31, BlockPool::BlocksPerRegion};
    std::vector<Span> runs;
    {
        const BlockPool::Prefault ahead(40 * BlockPool::RegionSize);
        const BlockPool::Prefault nested(0);
        for (size_t i = 0; i < 200; ++i) {
            const size_t blocks = lengths[i % std::size(lengths)];
            runs.push_back({static_cast<char*>(BlockPool::take(blocks)), blocks});
        }
        fillAndCheck(runs);
        // Every other run back, then longer and shorter ones into the holes.
        for (size_t i = 0; i < runs.size(); i += 2)
            BlockPool::give(runs[i].start, runs[i].blocks);
        for (size_t i = 0; i < runs.size(); i += 2) {
            const size_t blocks = lengths[(i * 7 + 3) % std::size(lengths)];
            runs[i] = {static_cast<char*>(BlockPool::take(blocks)), blocks};
        }
        fillAndCheck(runs);

        std::vector<std::vector<Span>> taken(4);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < taken.size(); ++t)
            threads.emplace_back([&mine = taken[t], t, &lengths] {
                for (size_t i = 0; i < 150; ++i) {
                    const size_t blocks = lengths[(i + t) % std::size(lengths)];
                    mine.push_back({static_cast<char*>(BlockPool::take(blocks)), blocks});
                    if (i % 3 == 0) {
                        BlockPool::give(mine.back().start, mine.back().blocks);
                        mine.pop_back();
                    }
                }
            });
        for (auto& thread : threads)
            thread.join();
        for (const auto& mine : taken)
            runs.insert(runs.end(), mine.begin(), mine.end());
        fillAndCheck(runs);
    }
    // The helpers' regions serve takes after the read as any other.
    runs.push_back({static_cast<char*>(BlockPool::take(4)), 4});
    fillAndCheck(runs);
    for (const Span& run : runs)
        BlockPool::give(run.start, run.blocks);
}

// Many more blocks than a region holds and than the pool keeps, given back out of order and
// taken again from several threads: each is whole, aligned and apart from every other.
TEST(BlockPool, BlocksNeverOverlapAcrossRegionsAndThreads)
{
    constexpr size_t count = (BlockPool::KeptRegions + 3) * (BlockPool::RegionSize / BlockPool::BlockSize) + 5;
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; ++i)
        blocks.push_back(BlockPool::take());
    for (void* block : blocks)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    fillAndCheck(blocks);
    for (size_t i = 0; i < blocks.size(); i += 2)
        BlockPool::give(blocks[i]);
    for (size_t i = 0; i < blocks.size(); i += 2)
        blocks[i] = BlockPool::take();
    fillAndCheck(blocks);
    for (void* block : blocks)
        BlockPool::give(block);

    std::vector<std::vector<void*>> taken(4);
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&mine] {
            for (size_t i = 0; i < count / 2; ++i) {
                mine.push_back(BlockPool::take());
                if (i % 3 == 0) {
                    BlockPool::give(mine.back());
                    mine.pop_back();
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::vector<void*> all;
    for (const auto& mine : taken)
        all.insert(all.end(), mine.begin(), mine.end());
    fillAndCheck(all);
    for (void* block : all)
        BlockPool::give(block);
}

#if !BLOCKS_FROM_HEAP
// A tree larger than the pool keeps whatever the peak (a 100 MB document of nested lists makes
// 900 MB) is read again finding its regions mapped and its pages in place, instead of faulting
// them all in anew; once the pool is released, the next peak is what counts.
TEST(BlockPool, ARegionOfTheLastPeakIsKeptForTheNextRead)
{
    constexpr size_t regions = BlockPool::KeptRegions + 24;
    const auto read = [] {
        std::vector<void*> runs;
        for (size_t i = 0; i < regions; ++i) {
            runs.push_back(BlockPool::take(BlockPool::BlocksPerRegion));
            for (size_t at = 0; at < BlockPool::RegionSize; at += 4096)
                static_cast<volatile char*>(runs.back())[at] = 1;
        }
        for (void* run : runs)
            BlockPool::give(run, BlockPool::BlocksPerRegion);
    };
    const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    };
    BlockPool::release();
    read();
    EXPECT_GE(BlockPool::mappedBytes(), regions * BlockPool::RegionSize) << "the peak's regions went back";
    const long before = faults();
    read();
    const long pages = static_cast<long>(regions * BlockPool::RegionSize / 4096);
    EXPECT_LT(faults() - before, pages / 10) << "the second read faulted its pages in anew";

    BlockPool::release();
    EXPECT_LE(BlockPool::mappedBytes(), BlockPool::KeptIdle * BlockPool::RegionSize);
    std::vector<void*> few;
    for (size_t i = 0; i < BlockPool::KeptRegions / 2; ++i)
        few.push_back(BlockPool::take(BlockPool::BlocksPerRegion));
    for (void* run : few)
        BlockPool::give(run, BlockPool::BlocksPerRegion);
    EXPECT_LE(BlockPool::mappedBytes(), BlockPool::KeptRegions * BlockPool::RegionSize) << "an earlier peak still held";
}
#endif

#if !BLOCKS_FROM_HEAP
// The regions of a large tree (a hostile document's, up to its budget) are kept for the next
// large read only: small reads a few times a second, which keep the pool from ever standing
// idle, do not hold them for the life of the process.
TEST(BlockPool, ALargeTreesRegionsGoBackWhileSmallReadsGoOn)
{
    BlockPool::release();
    std::vector<void*> runs;
    for (size_t i = 0; i < BlockPool::KeptRegions + 24; ++i)
        runs.push_back(BlockPool::take(BlockPool::BlocksPerRegion));
    for (void* run : runs)
        BlockPool::give(run, BlockPool::BlocksPerRegion);
    constexpr size_t kept = BlockPool::KeptRegions * BlockPool::RegionSize;
    ASSERT_GT(BlockPool::mappedBytes(), kept);
    const auto deadline = std::chrono::steady_clock::now() + 4 * std::chrono::milliseconds(BlockPool::IdleAfterMs);
    while (BlockPool::mappedBytes() > kept && std::chrono::steady_clock::now() < deadline) {
        BlockPool::give(BlockPool::take(1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(BlockPool::IdleAfterMs / 5));
    }
    EXPECT_LE(BlockPool::mappedBytes(), kept) << "the large tree's regions are still held";
    // Large reads in a row still find the regions of the one before.
    for (void*& run : runs)
        run = BlockPool::take(BlockPool::BlocksPerRegion);
    for (void* run : runs)
        BlockPool::give(run, BlockPool::BlocksPerRegion);
    BlockPool::give(BlockPool::take(1), 1);
    EXPECT_GT(BlockPool::mappedBytes(), kept);
}
#endif
