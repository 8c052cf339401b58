#pragma once
// Whether memory given back to the heap still holds a text: through the address sanitizer's
// free hook, whose allocator glibc's functions do not see, or else a replaced operator delete.
// The replaced delete must be defined once per program and only where it is wanted, so this is
// its own object library (freedmemorywatch), linked only by the test programs that watch.

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_OF_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_OF_SANITIZER 1
#endif
#endif

namespace ostrel::testsupport {

// Sets up the watch once (the sanitizer's hooks); false when it could not be.
bool freedMemoryWatchReady();

// Counts, from now, the blocks freed that still hold text; text must outlive the watch.
void watchFreedFor(const std::string& text);

// Ends the watch and says how many freed blocks held the text during it.
int freedHoldingSinceWatch();

} // namespace ostrel::testsupport
