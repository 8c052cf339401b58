#include "OstrelPlatform/BlockPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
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
// contend with the reader for the kernel and the processor.
constexpr size_t Lead = 8;
constexpr size_t MostHelpers = 2;

// A region mapped by a Prefault starts cold (no page of it touched); a helper faults it in, or
// the reader does as it writes to it.
enum class State : uint8_t { Cold, Faulting, Warm };

struct Region {
    char* base;
    uint32_t free;   // a bit per block, set when the block is free
    State state;
};

struct Pool {
    std::mutex mutex;              // guards everything below
    std::vector<Region> regions;   // sorted by base
    size_t empty = 0;              // regions whose blocks are all free
    size_t peak = 0;               // the most regions in use at once since the pool last stood idle

    // How many empty regions are kept: those of the largest tree read lately, which the next
    // such read would otherwise fault in anew (a third of its time for a 100 MB document).
    size_t keep() const { return std::max(KeptRegions, std::min(peak, KeptMost)); }
    size_t inUse() const { return regions.size() - empty; }

    std::condition_variable wake;   // for the helpers
    size_t readers = 0;             // Prefaults alive
    size_t expected = 0;            // regions their reads are still expected to start on
    size_t helpers = 0;

    // The last take or give, and the thread that gives back kept regions once the pool has
    // stood unused since then for IdleAfterMs.
    std::chrono::steady_clock::time_point used;
    // The last take or give while more than KeptRegions regions were in use: the regions kept
    // past KeptRegions go once this is IdleAfterMs old, though smaller reads go on.
    std::chrono::steady_clock::time_point large;
    std::condition_variable trimWake;
    bool trimmer = false;
    bool trimHeap = false;          // heap memory of large trees was freed since the last trim
    std::atomic<size_t> largeBytes{0};

    // What a helper should fault in next: a cold empty region while a read is expected to need
    // more than those ready or on the way; nothing otherwise.
    Region* wanted()
    {
        if (readers == 0)
            return nullptr;
        size_t ahead = 0;
        Region* cold = nullptr;
        for (Region& region : regions) {
            if (region.state == State::Faulting || (region.free == AllFree && region.state == State::Warm))
                ++ahead;
            else if (region.free == AllFree && !cold)
                cold = &region;
        }
        return ahead < std::min(Lead, expected) ? cold : nullptr;
    }
};

Pool& pool()
{
    static Pool* shared = new Pool;   // never destroyed: blocks may be given back at exit
    return *shared;
}

// Which pages back a mapping. A region is faulted in once and then kept, so what counts is the
// cost of that first fault, on memory the kernel may have given back to a virtual machine's host
// (free page reporting): there a huge page the host backs anew cost about twice its small pages
// (1.1-1.5 against 0.4-0.6 ms a MB, measured here), and a first read faults in every region it
// takes. A large list's mapping is given back after each read and mapped again by the next,
// whose pages were just freed: those come back as huge pages at a tenth of that cost.
enum class Pages { Small, Huge };

// `count` adjacent regions at a 2 MiB boundary (a run of blocks never crosses one); nothing when
// the address space has no room.
char* mapRegions(size_t count, Pages pages, bool noReserve = false)
{
    const size_t size = count * RegionSize;
    void* mapped = mmap(nullptr, size + RegionSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (noReserve ? MAP_NORESERVE : 0), -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    char* start = static_cast<char*>(mapped);
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + RegionSize - 1) & ~(RegionSize - 1));
    if (base > start)
        munmap(start, static_cast<size_t>(base - start));
    if (char* tail = base + size; tail < start + size + RegionSize)
        munmap(tail, static_cast<size_t>(start + size + RegionSize - tail));
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    // Hints: with either kind of page the mapping works.
    madvise(base, size, pages == Pages::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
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

std::vector<Region>::iterator regionAt(Pool& p, const char* at)
{
    auto region = std::upper_bound(p.regions.begin(), p.regions.end(), at,
                                   [](const char* b, const Region& r) { return b < r.base; });
    return --region;   // the region at or before `at`
}

Region& insert(Pool& p, Region region)
{
    const auto at = std::lower_bound(p.regions.begin(), p.regions.end(), region.base,
                                     [](const Region& r, const char* b) { return r.base < b; });
    return *p.regions.insert(at, region);
}

// Faults in cold regions while a read wants them. Only the fault runs outside the lock, on a
// region marked Faulting, which nothing unmaps meanwhile; no helper maps or unmaps, so the
// reader's own page faults never wait on a change to the address space.
void help()
{
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    for (;;) {
        Region* region = nullptr;
        p.wake.wait(lock, [&] { return (region = p.wanted()) != nullptr; });
        region->state = State::Faulting;
        char* base = region->base;
        lock.unlock();
        faultIn(base);
        lock.lock();
        regionAt(p, base)->state = State::Warm;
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
    p.trimmer = false;
    for (Region& region : p.regions)
        if (region.state == State::Faulting)
            region.state = State::Cold;   // its helper is not in this process
    p.mutex.unlock();
}

// Whether the handlers above are in place; no helper or trimmer starts without them.
bool forkHandled()
{
    static const bool handled = pthread_atfork(lockForFork, unlockAfterFork, resetInChild) == 0;
    return handled;
}

// Unmaps empty regions past `keep`: a cold one first (it costs nothing to map again), never one
// a helper is faulting in.
void unmapEmpty(Pool& p, size_t keep)
{
    for (const State state : {State::Cold, State::Warm}) {
        for (auto region = p.regions.begin(); region != p.regions.end() && p.empty > keep;) {
            if (region->free == AllFree && region->state == state) {
                munmap(region->base, RegionSize);
                region = p.regions.erase(region);
                --p.empty;
            } else {
                ++region;
            }
        }
    }
}

// Gives the kept regions back once the pool has stood unused for IdleAfterMs, no read under way.
void trim()
{
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    const auto idle = std::chrono::milliseconds(IdleAfterMs);
    for (;;) {
        const auto due = [&] { return p.empty > KeptIdle || p.trimHeap; };
        p.trimWake.wait(lock, due);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // A large tree's regions are kept for the next large read, not for the small reads
            // after it: one a second would otherwise hold them for the life of the process. As at
            // the idle trim, none goes while a large read is under way (a Prefault lives).
            const bool largeGone = p.readers == 0 && now - p.large >= idle;
            if (largeGone && p.empty > KeptRegions) {
                unmapEmpty(p, KeptRegions);
                p.peak = p.inUse();
            }
            if (!due() || (p.readers == 0 && now - p.used >= idle))
                break;
            auto until = p.readers > 0 ? now + idle : p.used + idle;
            if (!largeGone && p.readers == 0 && p.empty > KeptRegions)
                until = std::min(until, p.large + idle);
            p.trimWake.wait_until(lock, until);
        }
        unmapEmpty(p, KeptIdle);
        p.peak = 0;
        if (std::exchange(p.trimHeap, false)) {
            // glibc keeps freed memory below the heap's top, and at its top up to thresholds an
            // earlier large free raised, for the life of the process.
            lock.unlock();
            malloc_trim(0);
            lock.lock();
        }
    }
}

// Started on first need, with the pool locked.
void wakeTrimmer(Pool& p)
{
    if (!p.trimmer) {
        if (!forkHandled())
            return;
        try {
            std::thread(trim).detach();
            p.trimmer = true;
        } catch (const std::system_error&) {
            return;   // kept regions stay kept, up to KeptRegions, as they would without it
        }
    }
    p.trimWake.notify_one();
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
    if constexpr (FromHeap)   // aligned as the pool's own, which a block's owner finds by its address
        return ::operator new(blocks * BlockSize, std::align_val_t(BlockSize));
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    // The fullest region with room first, so that emptied regions can go; then an empty one,
    // warm before cold, and one a helper is faulting in last. None waits for a helper: one
    // descheduled on a busy machine would hold the read up longer than a fault here costs.
    Region* best = nullptr;
    uint32_t bestStarts = 0;
    Region* empty[3] = {};   // the first of each State
    for (Region& region : p.regions) {
        if (region.free == AllFree) {
            Region*& first = empty[static_cast<size_t>(region.state)];
            if (!first)
                first = &region;
            continue;
        }
        if (region.free == 0)   // most regions of a large read, passed over without a count
            continue;
        if (static_cast<size_t>(__builtin_popcount(region.free)) < blocks
            || (best && __builtin_popcount(region.free) >= __builtin_popcount(best->free)))
            continue;
        if (const uint32_t starts = runStarts(region.free, blocks)) {
            best = &region;
            bestStarts = starts;
        }
    }
    if (!best) {
        for (const State state : {State::Warm, State::Cold, State::Faulting})
            if (!best)
                best = empty[static_cast<size_t>(state)];
        if (!best) {
            char* base = mapRegions(1, Pages::Small);
            if (!base)
                throw std::bad_alloc();
            best = &insert(p, Region{base, AllFree, State::Warm});
            ++p.empty;
        }
        bestStarts = runStarts(AllFree, blocks);
    }
    if (best->free == AllFree) {
        // A read starts on another region: the helpers may have one fewer to prepare, or may
        // now be behind.
        --p.empty;
        p.peak = std::max(p.peak, p.inUse());
        if (p.inUse() > KeptRegions)
            p.large = std::chrono::steady_clock::now();
        if (best->state == State::Cold)
            best->state = State::Warm;   // the caller is about to write to it
        if (p.readers > 0) {
            if (p.expected > 0)
                --p.expected;
            // One more helper at a time: one that finishes a region looks for the next itself.
            if (p.wanted())
                p.wake.notify_one();
        }
    }
    p.used = std::chrono::steady_clock::now();
    const int index = __builtin_ctz(bestStarts);
    const uint32_t mask = blocks == BlocksPerRegion ? AllFree : ((uint32_t(1) << blocks) - 1) << index;
    best->free &= ~mask;
    return best->base + static_cast<size_t>(index) * BlockSize;
}

void give(void* run, size_t blocks) noexcept
{
    if constexpr (FromHeap) {
        ::operator delete(run, std::align_val_t(BlockSize));
        return;
    }
    char* at = static_cast<char*>(run);
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const auto region = regionAt(p, at);
    const auto index = static_cast<unsigned>((at - region->base) / static_cast<std::ptrdiff_t>(BlockSize));
    region->free |= blocks == BlocksPerRegion ? AllFree : ((uint32_t(1) << blocks) - 1) << index;
    p.used = std::chrono::steady_clock::now();
    if (region->free != AllFree)
        return;
    if (p.inUse() > KeptRegions)
        p.large = p.used;
    if (++p.empty > KeptIdle)
        wakeTrimmer(p);
    if (p.empty <= p.keep())
        return;
    // One empty region too many: a cold one goes first (it costs nothing to map again), never
    // one a helper is faulting in.
    auto unused = std::find_if(p.regions.begin(), p.regions.end(),
                               [](const Region& r) { return r.free == AllFree && r.state == State::Cold; });
    if (unused == p.regions.end())
        unused = region;
    if (unused->state == State::Faulting)
        return;
    munmap(unused->base, RegionSize);
    p.regions.erase(unused);
    --p.empty;
}

namespace {

// The regions the reads are expected to need beyond the empty ones, mapped in one call: while
// they read, neither a reader nor a helper then changes the address space, which would hold up
// every page fault of the process.
void mapExpected(Pool& p)
{
    if (p.expected <= p.empty)
        return;
    const size_t count = p.expected - p.empty;
    if (char* base = mapRegions(count, Pages::Small)) {
        for (size_t i = 0; i < count; ++i)
            insert(p, Region{base + i * RegionSize, AllFree, State::Cold});
        p.empty += count;
    }
}

} // namespace

void* takeLarge(size_t bytes, bool reserve)
{
    if constexpr (FromHeap)
        return ::operator new(bytes, std::align_val_t(64));
    char* base = mapRegions((bytes + RegionSize - 1) / RegionSize, Pages::Huge, reserve);
    if (!base)
        throw std::bad_alloc();
    pool().largeBytes += (bytes + RegionSize - 1) / RegionSize * RegionSize;
    return base;
}

void giveLarge(void* room, size_t bytes) noexcept
{
    if constexpr (FromHeap) {
        ::operator delete(room, std::align_val_t(64));
        return;
    }
    munmap(room, (bytes + RegionSize - 1) / RegionSize * RegionSize);
    pool().largeBytes -= (bytes + RegionSize - 1) / RegionSize * RegionSize;
}

void shrinkLarge(void* room, size_t bytes, size_t kept) noexcept
{
    if constexpr (FromHeap)
        return;
    const size_t mapped = (bytes + RegionSize - 1) / RegionSize * RegionSize;
    const size_t keptMapped = (kept + RegionSize - 1) / RegionSize * RegionSize;
    if (keptMapped >= mapped)
        return;
    munmap(static_cast<char*>(room) + keptMapped, mapped - keptMapped);
    pool().largeBytes -= mapped - keptMapped;
}

size_t mappedBytes() noexcept
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.regions.size() * RegionSize + p.largeBytes.load();
}

void release() noexcept
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    unmapEmpty(p, KeptIdle);
    p.peak = 0;
}

void trimHeapWhenIdle() noexcept
{
    if constexpr (FromHeap)
        return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.trimHeap = true;
    p.used = std::chrono::steady_clock::now();
    wakeTrimmer(p);
}

void trimLarge(void* room, size_t used, size_t bytes) noexcept
{
    if constexpr (FromHeap)
        return;
    constexpr uintptr_t Page = 4096;
    const auto start = reinterpret_cast<uintptr_t>(room);
    const uintptr_t from = (start + used + Page - 1) & ~(Page - 1);
    const uintptr_t end = start + (bytes + RegionSize - 1) / RegionSize * RegionSize;
    if (from >= end)
        return;
    // The huge page the items end in is kept in small pages, or the kernel's collapsing of
    // huge pages could fill its freed part again.
    if (const uintptr_t huge = from & ~(RegionSize - 1); huge != from)
        madvise(reinterpret_cast<void*>(huge), RegionSize, MADV_NOHUGEPAGE);
    madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
}

Prefault::Prefault(size_t bytes)
{
    if constexpr (FromHeap)
        return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    ++p.readers;
    p.expected = std::min(KeptRegions, p.expected + (bytes + RegionSize - 1) / RegionSize);
    mapExpected(p);
    const size_t helpers = std::min<size_t>(MostHelpers, std::max(1u, std::thread::hardware_concurrency() / 4));
    const bool handled = forkHandled();
    try {
        for (; handled && p.helpers < helpers; ++p.helpers)
            std::thread(help).detach();
    } catch (const std::system_error&) {
        // No helper: the reader faults its regions in itself, as without a Prefault.
    }
    p.wake.notify_all();
}

void Prefault::expect(size_t bytes)
{
    if constexpr (FromHeap)
        return;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const size_t regions = std::min(KeptRegions, (bytes + RegionSize - 1) / RegionSize);
    // With other reads under way their share is unknown here: the guess only adds to it.
    p.expected = p.readers == 1 ? regions : std::max(p.expected, regions);
    mapExpected(p);
    if (p.wanted())
        p.wake.notify_one();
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
