#include "OstrelPlatform/BlockPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <thread>
#include <vector>

namespace BlockPool = ostrel::platform::BlockPool;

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

} // namespace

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
