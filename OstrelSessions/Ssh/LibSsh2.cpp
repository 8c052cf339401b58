#include "OstrelSessions/Ssh/LibSsh2.h"

#include <libssh2.h>

namespace ostrel::sessions {

bool libssh2Ready()
{
    // A function-local static is initialised once, under the compiler's guard.
    static const bool ready = libssh2_init(0) == 0;
    return ready;
}

} // namespace ostrel::sessions
