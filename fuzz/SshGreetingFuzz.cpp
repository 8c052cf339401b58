// What a server sends before any key is agreed: its identification (with lines before it) and
// its first key-exchange message.

#include "FuzzSupport.h"

#include "OstrelSessions/Ssh/SshGreeting.h"

using namespace ostrel::sessions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ostrel::ByteView bytes(data, size);
    const SshGreeting::Scan scan = SshGreeting::scan(bytes);
    if (scan.verdict == SshGreeting::Verdict::Found && scan.start >= size)
        __builtin_trap();
    if (const auto algorithms = SshGreeting::hostKeyAlgorithms(bytes))
        (void)SshGreeting::onlyRsaSha2(*algorithms);
    return 0;
}
