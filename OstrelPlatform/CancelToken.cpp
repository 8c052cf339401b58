#include "OstrelPlatform/CancelToken.h"

#include "OstrelPlatform/Error.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::platform {

void CancelToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CancelledError("The operation was cancelled.");
}

bool CancelToken::waitUntil(Deadline deadline) const
{
    if (!m_token.stop_possible()) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate's value is what this overload returns, so ask the token itself.
    wake.wait_until(lock, m_token, deadline, [] { return false; });
    return m_token.stop_requested();
}

} // namespace ostrel::platform
