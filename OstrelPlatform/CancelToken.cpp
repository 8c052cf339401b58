#include "OstrelPlatform/CancelToken.h"

#include "OstrelPlatform/Error.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ostrel::platform {

CancelToken::CancelToken(std::stop_token token)
    : m_token(std::move(token)), m_moment(std::make_shared<Moment>())
{
    if (m_token.stop_possible())
        m_moment->watch.emplace(m_token, Moment::Stamp{m_moment.get()});
}

void CancelToken::Moment::stamp()
{
    Clock::rep unset = Unset;
    ticks.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
}

std::optional<Deadline> CancelToken::cancelledAt() const
{
    if (!isCancelled())
        return std::nullopt;
    const Clock::rep ticks = m_moment ? m_moment->ticks.load() : Moment::Unset;
    // Another thread may see the stop a moment before its callback stamps it: now is then as
    // early as this side knows of it.
    if (ticks == Moment::Unset)
        return Clock::now();
    return Deadline(Clock::duration(ticks));
}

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
