#pragma once
// Blocks of 64 KiB for a reader that builds a large tree at once (the JSON reader's lists and
// texts). They are cut from 2 MiB regions that the kernel is asked to back with huge pages: a
// first read of a large document otherwise faults in one 4 KiB page at a time, which on a busy
// machine cost more than the reading itself. A region whose blocks are all given back is kept
// for the next read up to a bound (KeptRegions), so reading a document again finds its pages
// mapped instead of faulting them in anew, as glibc's heap trimming would otherwise have them
// faulted; past the bound it goes back to the system. The bound holds the tree of a 20 MB
// document: the memory such a read had at its peak, not more. Any thread may take and give
// blocks.

#include <cstddef>

namespace ostrel::platform::BlockPool {

inline constexpr size_t BlockSize = 64 * 1024;
inline constexpr size_t RegionSize = 2 * 1024 * 1024;
inline constexpr size_t KeptRegions = 96;   // 192 MiB at most kept unused

// A block of BlockSize bytes, aligned to 64; throws std::bad_alloc when none can be had.
void* take();
// A block that take() gave.
void give(void* block) noexcept;

} // namespace ostrel::platform::BlockPool
