#include "OstrelPlatform/BlockPool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_BLOCKS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_BLOCKS_FROM_HEAP 1
#endif
#endif

namespace ostrel::platform::BlockPool {

namespace {

constexpr size_t BlocksPerRegion = RegionSize / BlockSize;
static_assert(BlocksPerRegion == 32);
constexpr uint32_t AllFree = ~uint32_t(0);

struct Region {
    char* base;
    uint32_t free;   // a bit per block, set when the block is free
};

struct Pool {
    std::mutex mutex;              // guards regions
    std::vector<Region> regions;   // sorted by base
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

} // namespace

void* take()
{
#if OSTREL_BLOCKS_FROM_HEAP
    // Under the address sanitizer each block is its own heap block, so a use after the last
    // value let it go is still caught.
    return ::operator new(BlockSize, std::align_val_t(64));
#endif
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    // The fullest region with room first, so that emptied regions can go.
    Region* best = nullptr;
    for (Region& region : p.regions)
        if (region.free && (!best || __builtin_popcount(region.free) < __builtin_popcount(best->free)))
            best = &region;
    if (!best) {
        char* base = mapRegion();
        const auto at = std::lower_bound(p.regions.begin(), p.regions.end(), base,
                                         [](const Region& r, const char* b) { return r.base < b; });
        best = &*p.regions.insert(at, Region{base, AllFree});
    }
    const int index = __builtin_ctz(best->free);
    best->free &= ~(uint32_t(1) << index);
    return best->base + static_cast<size_t>(index) * BlockSize;
}

void give(void* block) noexcept
{
#if OSTREL_BLOCKS_FROM_HEAP
    ::operator delete(block, std::align_val_t(64));
    return;
#endif
    char* at = static_cast<char*>(block);
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    auto region = std::upper_bound(p.regions.begin(), p.regions.end(), at,
                                   [](const char* b, const Region& r) { return b < r.base; });
    --region;   // the region at or before the block: take() gave it from one
    region->free |= uint32_t(1) << ((at - region->base) / static_cast<std::ptrdiff_t>(BlockSize));
    if (region->free != AllFree)
        return;
    const size_t unused = static_cast<size_t>(
        std::count_if(p.regions.begin(), p.regions.end(), [](const Region& r) { return r.free == AllFree; }));
    if (unused > KeptRegions) {
        munmap(region->base, RegionSize);
        p.regions.erase(region);
    }
}

} // namespace ostrel::platform::BlockPool
