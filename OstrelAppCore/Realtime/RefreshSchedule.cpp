#include "OstrelAppCore/Realtime/RefreshSchedule.h"

#include "OstrelPlatform/Alarms.h"
#include "OstrelPlatform/MainQueue.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::core {

struct RefreshSchedule::Debounce {
    std::atomic<bool> cancelled{false};
    platform::Alarms::Id alarm = 0;
};

std::shared_ptr<RefreshSchedule> RefreshSchedule::make(Refresh refresh, Now now)
{
    if (!now)
        now = [] { return Clock::now(); };
    return std::shared_ptr<RefreshSchedule>(new RefreshSchedule(std::move(refresh), std::move(now)));
}

RefreshSchedule::RefreshSchedule(Refresh refresh, Now now)
    : m_now(std::move(now)), m_refresh(std::move(refresh)), m_lastRefresh(m_now())
{
}

void RefreshSchedule::changeArrived()
{
    constexpr double limit = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
    if (!std::isfinite(settle) || settle < 0 || settle >= limit)
        throw std::invalid_argument("settle must be a finite, non-negative number of seconds");
    cancel();
    const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(settle * 1e9));
    auto debounce = std::make_shared<Debounce>();
    m_debounce = debounce;
    debounce->alarm = platform::Alarms::shared().at(
        platform::Alarms::Clock::now() + std::chrono::duration_cast<platform::Alarms::Clock::duration>(wait),
        [weak = weak_from_this(), debounce] {
            platform::MainQueue::post([weak, debounce] {
                if (debounce->cancelled.load())
                    return;
                const auto self = weak.lock();
                if (!self)
                    return;
                if (self->m_debounce == debounce)
                    self->m_debounce.reset();
                self->refreshNow();
            });
        });
}

void RefreshSchedule::minutePassed()
{
    platform::MainQueue::post([self = shared_from_this()] { self->refreshNow(); });
}

void RefreshSchedule::focused()
{
    const double elapsed = std::chrono::duration<double>(m_now() - m_lastRefresh).count();
    if (elapsed > focusAge)
        platform::MainQueue::post([self = shared_from_this()] { self->refreshNow(); });
}

void RefreshSchedule::cancel()
{
    if (!m_debounce)
        return;
    m_debounce->cancelled = true;
    platform::Alarms::shared().cancel(m_debounce->alarm);
    m_debounce.reset();
}

void RefreshSchedule::refreshNow()
{
    if (m_running) {
        m_again = true;
        return;
    }
    m_running = true;
    runOnce();
}

void RefreshSchedule::runOnce()
{
    m_again = false;
    m_lastRefresh = m_now();
    m_refresh([self = shared_from_this()] {
        if (self->m_again)
            self->runOnce();
        else
            self->m_running = false;
    });
}

} // namespace ostrel::core
