#include "OstrelSessions/Ssh/LibSsh2.h"

#include "OstrelSessions/Ssh/AesCtrProvider.h"

#include <libssh2.h>
#include <openssl/crypto.h>

namespace ostrel::sessions {

namespace {

// SSH connections close on background workers that may still run when main returns, and
// OpenSSL's exit-time clean-up would free its tables under them. That clean-up is registered
// by OpenSSL's first initialisation, so it is declined here, while the program starts, and
// again on first use; no program that uses this layer has to know.
bool declineOpenSslExitCleanup()
{
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

[[maybe_unused]] const bool declinedAtStart = declineOpenSslExitCleanup();

bool startLibrary()
{
    if (!declineOpenSslExitCleanup() || libssh2_init(0) != 0)
        return false;
    // When it steps aside, OpenSSL's stock AES-CTR serves as before.
    installAesCtrProvider();
    return true;
}

} // namespace

bool libssh2Ready()
{
    // A function-local static is initialised once, under the compiler's guard.
    static const bool ready = startLibrary();
    return ready;
}

} // namespace ostrel::sessions
