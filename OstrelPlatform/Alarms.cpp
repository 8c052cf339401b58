#include "OstrelPlatform/Alarms.h"

#include "OstrelPlatform/SerialQueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <pthread.h>

namespace ostrel::platform {

struct Alarms::Impl {
    std::mutex mutex;   // guards pending, next and running
    std::condition_variable wake;
    std::condition_variable done;
    std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> pending;
    std::map<Id, decltype(pending)::iterator> byId;
    Id next = 1;
    Id running = 0;

    void loop()
    {
        pthread_setname_np(pthread_self(), threadNameFor("ostrel.alarms").c_str());
        std::unique_lock lock(mutex);
        for (;;) {
            if (pending.empty()) {
                wake.wait(lock);
                continue;
            }
            const auto due = pending.begin()->first;
            if (Clock::now() < due) {
                wake.wait_until(lock, due);
                continue;
            }
            auto node = pending.extract(pending.begin());
            byId.erase(node.mapped().first);
            running = node.mapped().first;
            lock.unlock();
            node.mapped().second();
            node.mapped().second = nullptr;
            lock.lock();
            running = 0;
            done.notify_all();
        }
    }
};

Alarms::Alarms() : m_impl(new Impl)
{
    std::thread([impl = m_impl] { impl->loop(); }).detach();
}

Alarms& Alarms::shared()
{
    // Never destroyed: the thread runs until the process ends.
    static Alarms* alarms = new Alarms;
    return *alarms;
}

Alarms::Id Alarms::at(Clock::time_point when, std::function<void()> callback)
{
    std::lock_guard lock(m_impl->mutex);
    const Id id = m_impl->next++;
    const bool earliest = m_impl->pending.empty() || when < m_impl->pending.begin()->first;
    m_impl->byId.emplace(id, m_impl->pending.emplace(when, std::pair{id, std::move(callback)}));
    if (earliest)
        m_impl->wake.notify_one();
    return id;
}

void Alarms::cancel(Id id)
{
    std::function<void()> dropped;   // released outside the lock
    std::unique_lock lock(m_impl->mutex);
    if (const auto found = m_impl->byId.find(id); found != m_impl->byId.end()) {
        dropped = std::move(found->second->second.second);
        m_impl->pending.erase(found->second);
        m_impl->byId.erase(found);
        return;
    }
    m_impl->done.wait(lock, [&] { return m_impl->running != id; });
}

} // namespace ostrel::platform
