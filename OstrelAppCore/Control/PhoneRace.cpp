#include "OstrelAppCore/Control/PhoneRace.h"

#include <atomic>
#include <thread>

namespace ostrel::core {

bool DialogHandle::install(std::function<void()> closer)
{
    std::lock_guard lock(m_mutex);
    if (m_phone || m_closedLocally)
        return false;
    m_closer = std::move(closer);
    return true;
}

void DialogHandle::phoneAnswered(const PhoneAnswer& answer)
{
    std::function<void()> closer;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || m_phone)
            return;
        m_phone = answer;
        closer = m_closer;
    }
    m_arrived.notify_all();
    if (closer)
        closer();
}

void DialogHandle::closeLocal()
{
    std::function<void()> closer;
    {
        std::lock_guard lock(m_mutex);
        m_closedLocally = true;     // an alert not shown yet stays unshown
        closer = m_closer;
    }
    if (closer)
        closer();
}

bool DialogHandle::waitForPhone(platform::Clock::duration timeout)
{
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [this] { return m_phone.has_value(); });
}

std::optional<PhoneAnswer> DialogHandle::phoneAnswer() const
{
    std::lock_guard lock(m_mutex);
    return m_phone;
}

std::optional<PhoneAnswer> DialogHandle::finish()
{
    std::lock_guard lock(m_mutex);
    m_finished = true;
    return m_phone;
}

RaceResult PhoneRace::run(const std::shared_ptr<PhoneAsk>& ask, const std::function<bool()>& timedOut,
                          const std::function<bool(DialogHandle&)>& local, const platform::CancelToken& cancel)
{
    auto handle = std::make_shared<DialogHandle>();
    std::atomic<bool> cancelled{false};
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    onCancel.emplace(cancel.stopToken(), std::function<void()>([&cancelled, handle] {
        cancelled = true;
        handle->closeLocal();
    }));
    if (cancel.isCancelled()) {
        onCancel.reset();
        if (ask)
            ask->withdraw();
        return {};
    }
    if (!ask) {
        const bool yes = local(*handle);
        onCancel.reset();
        return {yes && !cancelled, std::nullopt};
    }
    // The phone side waits on its own thread; it ends once the question is answered, withdrawn
    // or reported answered here, so it is never cancelled.
    std::thread([ask, handle] {
        if (const auto answer = ask->answer())
            handle->phoneAnswered(*answer);
    }).detach();
    bool yes = false;
    try {
        yes = local(*handle);
    } catch (...) {
        // The alert was never put (the question queue refused it): the phones let it go too.
        onCancel.reset();
        handle->finish();
        ask->withdraw();
        throw;
    }
    onCancel.reset();
    if (const auto phone = handle->finish())
        return {phone->allow, phone};
    if (cancelled || timedOut())
        ask->withdraw();
    else
        ask->answeredHere();
    return {yes && !cancelled, std::nullopt};
}

} // namespace ostrel::core
