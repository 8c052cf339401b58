#pragma once
// A hint to the processor inside a short busy wait: it frees the core for a sibling hardware
// thread and saves power while the loop looks again. On an architecture without such an
// instruction it is only a compiler barrier, so the loop still reads again what it waits for.

namespace ostrel::platform {

inline void spinHint()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    __asm__ __volatile__("yield" ::: "memory");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

} // namespace ostrel::platform
