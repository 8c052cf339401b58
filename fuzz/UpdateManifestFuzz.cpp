// The update manifest a server answers with: a newer release with an https address, or
// nothing.

#include "FuzzSupport.h"

#include "OstrelAppCore/Help/UpdateChecker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto current = *ostrel::core::AppVersion::parse("1.0");
    for (const char* platform : {"linux", "mac"}) {
        const auto found = ostrel::core::UpdateChecker::parse(ostrel::ByteView(data, size), current, platform);
        if (found && (found->url.size() < 9 || !(current < found->version)))
            __builtin_trap();
    }
    return 0;
}
