#include "OstrelPlatform/CoreDumps.h"

#include <sys/prctl.h>

namespace ostrel::platform::CoreDumps {

namespace {

// Written once at process entry, before any thread starts; read after fork() in a child.
rlimit g_inherited{};
bool g_refused = false;

} // namespace

void refuse()
{
    rlimit current{};
    if (!g_refused && ::getrlimit(RLIMIT_CORE, &current) == 0) {
        g_inherited = current;
        g_refused = true;
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit none = current;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &none);
}

std::optional<rlimit> inheritedLimit()
{
    if (!g_refused)
        return std::nullopt;
    return g_inherited;
}

} // namespace ostrel::platform::CoreDumps
