#pragma once
// Blocks of 64 KiB, and runs of up to a region's worth of them, for a reader that builds a large
// tree at once (the JSON reader's lists and texts). They are cut from 2 MiB regions. A region
// whose blocks are all given back is kept for the next read up to a bound, so reading a document
// again finds its pages mapped instead of faulting them in anew, as glibc's heap trimming would
// otherwise have them faulted; past the bound it goes back to the system. The bound is the most
// regions the pool has had in use at once lately (at least KeptRegions, at most KeptMost): the
// memory the largest read had at its peak, not more. Those past KeptRegions go back once a second
// (IdleAfter) has passed with no more than KeptRegions in use, though smaller reads go on; once the
// pool has stood unused for a second, all but KeptIdle of the kept regions go back too, and the
// bound starts again, so a large read, or a hostile one, leaves no memory held once its tree is
// gone. Any thread may take and give blocks.
//
// A fresh region costs about as much to fault in (the kernel zeroes it, and a virtual machine's
// host may have to back it anew) as the reader takes to fill it. While a Prefault lives, a few
// helper threads fault regions in ahead of the reader, each in one call rather than a fault a
// page, so that the first read in a process finds most of its memory ready instead of waiting
// for the kernel at every page. Regions are backed by small pages, which such a host backs anew
// faster than huge ones.

#include <cstddef>

namespace ostrel::platform::BlockPool {

inline constexpr size_t BlockSize = 64 * 1024;
inline constexpr size_t RegionSize = 2 * 1024 * 1024;
inline constexpr size_t BlocksPerRegion = RegionSize / BlockSize;
inline constexpr size_t KeptRegions = 96;   // 192 MiB kept unused while in use, whatever the peak
inline constexpr size_t KeptMost = 1024;    // 2 GiB, the tree of a 200 MB document of nested lists
inline constexpr size_t KeptIdle = 2;       // 4 MiB once unused for IdleAfterMs
inline constexpr int IdleAfterMs = 1000;

// `blocks` adjacent blocks (1 to BlocksPerRegion) of one region, at a multiple of BlockSize (the
// reader finds a list's block by its address); throws std::bad_alloc when none can be had.
void* take(size_t blocks = 1);
// What take(blocks) gave, with the same count.
void give(void* run, size_t blocks = 1) noexcept;

// The bytes of the regions mapped now (blocks taken or not), and of the large rooms.
size_t mappedBytes() noexcept;
// Gives every region back that has no block taken beyond KeptIdle, as the pool does by itself
// once it has stood unused for IdleAfterMs: for measuring what a tree takes from a clean start.
void release() noexcept;

// Says that a large tree gave its heap memory back (lists that did not fit the blocks): once the
// pool has stood unused for IdleAfterMs, the heap's free pages go back to the system too.
void trimHeapWhenIdle() noexcept;

// Room past a region's worth, for one long list of a large tree: a mapping of its own at a 2 MiB
// boundary that the kernel is asked to back with huge pages, so that growing such a list faults
// in a page per 2 MiB instead of one per 4 KiB (the heap's, which the heap's trimming has faulted
// in anew on every read), and room it leaves untouched costs no memory. It goes back to the
// system when given back. Throws std::bad_alloc when none can be had.
// With `reserve`, the room is only reserved: the system charges its pages as they are written,
// for room taken as large as its contents could grow.
void* takeLarge(size_t bytes, bool reserve = false);
// What takeLarge(bytes) gave, with the same size.
void giveLarge(void* room, size_t bytes) noexcept;
// What takeLarge(bytes) gave is from now on what takeLarge(kept) would have given (kept <= bytes):
// the regions past it go back to the system. For room taken as large as its contents could grow,
// and cut to what they came to.
void shrinkLarge(void* room, size_t bytes, size_t kept) noexcept;
// Gives the system back the pages of room that takeLarge(bytes) gave past its first `used`
// bytes, which stays usable: the huge page a list's last items end in otherwise holds up to
// 2 MiB for them.
void trimLarge(void* room, size_t used, size_t bytes) noexcept;

// Says that about `bytes` of blocks are about to be taken, as a reader of a large document
// does. Until it goes, the helpers keep a few regions faulted in ahead of take(), and prepare
// no more than `bytes` in all (nor more than the pool keeps): a guess too large costs a few
// regions kept unused, not a tree's worth.
class Prefault {
public:
    explicit Prefault(size_t bytes);
    ~Prefault();
    // A new guess of what is still to be taken, as the read learns its document: the helpers
    // then prepare about that much, not what the first guess said. Regions faulted in that no
    // read takes stay resident, and on a busy machine faulting them only takes the processor
    // from the reader.
    void expect(size_t bytes);
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;
};

} // namespace ostrel::platform::BlockPool
