#include "OstrelPlatform/BlockPool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_BLOCKS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_BLOCKS_FROM_HEAP 1
#endif
#endif

#ifndef OSTREL_BLOCKS_FROM_HEAP
#define OSTREL_BLOCKS_FROM_HEAP 0
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace ostrel::platform::BlockPool {

namespace {

// Under the address sanitizer each run is its own heap block, so a use after the last value let
// it go is still caught.
constexpr bool FromHeap = OSTREL_BLOCKS_FROM_HEAP;

static_assert(BlocksPerRegion == 32);
constexpr uint32_t AllFree = ~uint32_t(0);
// Regions the helpers keep faulted in ahead of a read. On a busy machine a reader fills a region
// in about the time a helper takes to fault one in, or less: two helpers keep up, and more only
// contend with the reader for the kernel's locks and the processor.
constexpr size_t Lead = 8;
constexpr size_t MostHelpers = 2;

struct Region {
    char* base;
    uint32_t free;   // a bit per block, set when the block is free
};

struct Pool {
    std::mutex mutex;              // guards everything below
    std::vector<Region> regions;   // sorted by base
    size_t empty = 0;              // regions whose blocks are all free

    std::condition_variable wake;   // for the helpers
    size_t readers = 0;             // Prefaults alive
    size_t expected = 0;            // regions their reads are still expected to start on
    size_t preparing = 0;           // regions the helpers are faulting in now
    size_t helpers = 0;

    // What the helpers should do now: fault in another region while a read is expected to need
    // more than those ready or on the way.
    bool wanted() const
    {
        const size_t ahead = empty + preparing;
        return readers > 0 && ahead < std::min(Lead, expected) && ahead < KeptRegions;
    }
};

Pool& pool()
{
    static Pool* shared = new Pool;   // never destroyed: blocks may be given back at exit
    return *shared;
}

// A region at a 2 MiB boundary, so that a huge page can back it whole.
char* mapRegion()
{
    void* mapped = mmap(nullptr, 2 * RegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    char* start = static_cast<char*>(mapped);
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + RegionSize - 1) & ~(RegionSize - 1));
    if (base > start)
        munmap(start, static_cast<size_t>(base - start));
    if (char* tail = base + RegionSize; tail < start + 2 * RegionSize)
        munmap(tail, static_cast<size_t>(start + 2 * RegionSize - tail));
#ifdef MADV_HUGEPAGE
    madvise(base, RegionSize, MADV_HUGEPAGE);   // a hint: without huge pages the region still works
#endif
    return base;
}

// Has the kernel back the whole region now (one call; on an older kernel a write to each page).
void faultIn(char* base)
{
    if (madvise(base, RegionSize, MADV_POPULATE_WRITE) == 0)
        return;
    for (size_t at = 0; at < RegionSize; at += 4096)
        static_cast<volatile char*>(base)[at] = 0;
}

Region& insert(Pool& p, Region region)
{
    const auto at = std::lower_bound(p.regions.begin(), p.regions.end(), region.base,
                                     [](const Region& r, const char* b) { return r.base < b; });
    return *p.regions.insert(at, region);
}

void help()
{
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    for (;;) {
        p.wake.wait(lock, [&] { return p.wanted(); });
        ++p.preparing;
        lock.unlock();
        char* base = nullptr;
        try {
            base = mapRegion();
            faultIn(base);
        } catch (const std::bad_alloc&) {
            base = nullptr;   // the reader maps its own
        }
        lock.lock();
        --p.preparing;
        if (base) {
            insert(p, Region{base, AllFree});
            ++p.empty;
        }
    }
}

// A child forked while a helper worked has no helpers, and must not find the pool locked.
void lockForFork()
{
    pool().mutex.lock();
}
void unlockAfterFork()
{
    pool().mutex.unlock();
}
void resetInChild()
{
    Pool& p = pool();
    p.helpers = 0;
    p.preparing = 0;
    p.mutex.unlock();
}

// Where a run of `blocks` free blocks starts in `free`: a bit set at each such start.
uint32_t runStarts(uint32_t free, size_t blocks)
{
    uint32_t starts = free;
    for (size_t k = 1; k < blocks && starts; ++k)
        starts &= free >> k;
    return starts;
}

} // namespace

void* take(size_t blocks)
{
    if (blocks == 0 || blocks > BlocksPerRegion)
        throw std::bad_alloc();
    if constexpr (FromHeap)
        return ::operator new(blocks * BlockSize, std::align_val_t(64));
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    Region* best = nullptr;
    uint32_t bestStarts = 0;
    // The fullest region with room first, so that emptied regions can go. None waits for a
    // region a helper is faulting in: a helper descheduled on a busy machine would hold the read
    // up longer than faulting a region in here costs.
    for (Region& region : p.regions) {
        if (static_cast<size_t>(__builtin_popcount(region.free)) < blocks
            || (best && __builtin_popcount(region.free) >= __builtin_popcount(best->free)))
            continue;
        if (const uint32_t starts = runStarts(region.free, blocks)) {
            best = &region;
            bestStarts = starts;
        }
    }
    if (!best) {
        best = &insert(p, Region{mapRegion(), AllFree});
        bestStarts = runStarts(AllFree, blocks);
        ++p.empty;
    }
    if (best->free == AllFree) {
        // A read starts on another region: the helpers may have one fewer to prepare, or may
        // now be behind.
        --p.empty;
        if (p.readers > 0) {
            if (p.expected > 0)
                --p.expected;
            // One more helper at a time: one that finishes a region looks for the next itself.
            if (p.wanted())
                p.wake.notify_one();
        }
    }
    const int index = __builtin_ctz(bestStarts);
    const uint32_t mask = blocks == BlocksPerRegion ? AllFree : ((uint32_t(1) << blocks) - 1) << index;
    best->free &= ~mask;
    return best->base + static_cast<size_t>(index) * BlockSize;
}

void give(void* run, size_t blocks) noexcept
{
    if constexpr (FromHeap) {
        ::operator delete(run, std::align_val_t(64));
        return;
    }
    char* at = static_cast<char*>(run);
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    auto region = std::upper_bound(p.regions.begin(), p.regions.end(), at,
                                   [](const char* b, const Region& r) { return b < r.base; });
    --region;   // the region at or before the run: take() gave it from one
    const auto index = static_cast<unsigned>((at - region->base) / static_cast<std::ptrdiff_t>(BlockSize));
    region->free |= blocks == BlocksPerRegion ? AllFree : ((uint32_t(1) << blocks) - 1) << index;
    if (region->free != AllFree)
        return;
    if (++p.empty > KeptRegions) {
        munmap(region->base, RegionSize);
        p.regions.erase(region);
        --p.empty;
    }
}

Prefault::Prefault(size_t bytes)
{
    if constexpr (FromHeap)
        return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    ++p.readers;
    p.expected = std::min(KeptRegions, p.expected + (bytes + RegionSize - 1) / RegionSize);
    const size_t helpers = std::min<size_t>(MostHelpers, std::max(1u, std::thread::hardware_concurrency() / 4));
    static const bool forkHandled = pthread_atfork(lockForFork, unlockAfterFork, resetInChild) == 0;
    try {
        for (; forkHandled && p.helpers < helpers; ++p.helpers)
            std::thread(help).detach();
    } catch (const std::system_error&) {
        // No helper: the reader faults its regions in itself, as without a Prefault.
    }
    p.wake.notify_all();
}

Prefault::~Prefault()
{
    if constexpr (FromHeap)
        return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    if (--p.readers == 0)
        p.expected = 0;
}

} // namespace ostrel::platform::BlockPool
