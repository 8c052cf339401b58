#include "testsupport/FreedMemoryWatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#ifdef HEAP_OF_SANITIZER
// g++ has no header of them.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace {

// What the heap is given back while a text is watched for: how many freed blocks still held it.
std::atomic<const std::string*> s_watched{nullptr};
std::atomic<int> s_freedHolding{0};

void lookAtFreed(const void* block, size_t size)
{
    const std::string* watched = s_watched.load(std::memory_order_acquire);
    if (watched && block && memmem(block, size, watched->data(), watched->size()))
        s_freedHolding.fetch_add(1);
}

} // namespace

#ifdef HEAP_OF_SANITIZER
namespace {
void onMalloc(const volatile void*, size_t) {}   // the sanitizer takes a pair of hooks or none
void onFree(const volatile void* block)
{
    lookAtFreed(const_cast<const void*>(block), __sanitizer_get_allocated_size(block));
}
} // namespace
#else
// The library's new takes from malloc; its delete of arrays comes here.
void operator delete(void* block) noexcept
{
    if (block)
        lookAtFreed(block, malloc_usable_size(block));
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    ::operator delete(block);
}
#endif

namespace ostrel::testsupport {

bool freedMemoryWatchReady()
{
#ifdef HEAP_OF_SANITIZER
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    return hooked;
#else
    return true;
#endif
}

void watchFreedFor(const std::string& text)
{
    s_freedHolding = 0;
    s_watched = &text;
}

int freedHoldingSinceWatch()
{
    s_watched = nullptr;
    return s_freedHolding.load();
}

} // namespace ostrel::testsupport
