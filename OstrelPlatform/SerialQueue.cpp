#include "OstrelPlatform/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace ostrel::platform {

using Clock = std::chrono::steady_clock;

struct ScheduledTask::State {
    std::mutex mutex;               // guards cancelled and task
    bool cancelled = false;
    std::function<void()> task;     // empty while a run is under way or once cancelled
};

void ScheduledTask::cancel()
{
    if (!m_state)
        return;
    std::function<void()> released;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->cancelled = true;
        released.swap(m_state->task);
    }
    // The task's captures are destroyed here, outside the lock: they may cancel other tasks.
}

bool ScheduledTask::isCancelled() const
{
    if (!m_state)
        return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

struct SerialQueue::Impl {
    struct Delayed {
        std::shared_ptr<ScheduledTask::State> state;
        Clock::duration interval;   // zero for a one-shot task
    };

    explicit Impl(std::string name) : label(std::move(name)) {}

    const std::string label;
    std::thread thread;
    std::thread::id threadId;       // written before any task can run, then only read

    std::mutex mutex;               // guards ready, delayed and stopping
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    std::multimap<Clock::time_point, Delayed> delayed;   // equal times keep insertion order
    bool stopping = false;

    void schedule(Clock::time_point due, Delayed entry)
    {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            delayed.emplace(due, std::move(entry));
        }
        wake.notify_one();
    }

    // Runs one due delayed task; a repeating one goes back into `delayed` unless cancelled.
    void runDelayed(Clock::time_point due, const Delayed& entry)
    {
        std::function<void()> task;
        {
            std::lock_guard lock(entry.state->mutex);
            if (entry.state->cancelled)
                return;
            task.swap(entry.state->task);
        }
        task();
        if (entry.interval == Clock::duration::zero())
            return;
        {
            std::lock_guard lock(entry.state->mutex);
            if (entry.state->cancelled)
                return;             // `task` is released here, on the queue
            entry.state->task.swap(task);
        }
        auto next = due + entry.interval;
        if (const auto now = Clock::now(); next <= now)
            next = now + entry.interval;
        schedule(next, entry);
    }

    // Moves due delayed tasks behind the ready ones. Called with `mutex` held.
    void promoteDue(Clock::time_point now)
    {
        while (!delayed.empty() && delayed.begin()->first <= now) {
            auto node = delayed.extract(delayed.begin());
            ready.push_back([this, due = node.key(), entry = std::move(node.mapped())] {
                runDelayed(due, entry);
            });
        }
    }

    static void loop(const std::shared_ptr<Impl>& self)
    {
        const std::string name = threadNameFor(self->label);
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->promoteDue(Clock::now());
            if (!self->ready.empty()) {
                auto task = std::move(self->ready.front());
                self->ready.pop_front();
                lock.unlock();
                task();
                task = nullptr;     // captures go before the lock is taken again
                lock.lock();
                continue;
            }
            if (self->stopping)
                return;
            if (self->delayed.empty()) {
                self->wake.wait(lock);
            } else {
                // A copy: the entry may be removed while we wait, and the wait reads its time again.
                const Clock::time_point due = self->delayed.begin()->first;
                self->wake.wait_until(lock, due);
            }
        }
    }
};

SerialQueue::SerialQueue(std::string label) : m_impl(std::make_shared<Impl>(std::move(label)))
{
    // The thread holds the Impl too, so a queue released on its own thread can finish.
    std::lock_guard lock(m_impl->mutex);
    m_impl->thread = std::thread([impl = m_impl] { Impl::loop(impl); });
    m_impl->threadId = m_impl->thread.get_id();
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
        m_impl->promoteDue(Clock::now());
        m_impl->delayed.clear();
    }
    m_impl->wake.notify_one();
    if (isCurrent())
        m_impl->thread.detach();
    else
        m_impl->thread.join();
}

void SerialQueue::async(std::function<void()> task)
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->ready.push_back(std::move(task));
    }
    m_impl->wake.notify_one();
}

ScheduledTask SerialQueue::after(std::chrono::milliseconds delay, std::function<void()> task)
{
    auto state = std::make_shared<ScheduledTask::State>();
    state->task = std::move(task);
    m_impl->schedule(Clock::now() + delay, {state, Clock::duration::zero()});
    return ScheduledTask(state);
}

ScheduledTask SerialQueue::every(std::chrono::milliseconds interval, std::function<void()> task)
{
    auto state = std::make_shared<ScheduledTask::State>();
    state->task = std::move(task);
    const Clock::duration step = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
    m_impl->schedule(Clock::now() + step, {state, step});
    return ScheduledTask(state);
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == m_impl->threadId;
}

const std::string& SerialQueue::label() const
{
    return m_impl->label;
}

std::string threadNameFor(std::string_view label)
{
    constexpr std::string_view Prefix = "ostrel.";
    constexpr size_t Limit = 15;
    if (label.substr(0, Prefix.size()) == Prefix && label.size() > Prefix.size())
        label.remove_prefix(Prefix.size());
    if (label.size() <= Limit)
        return std::string(label);
    size_t start = label.size() - Limit;
    while (start < label.size() && (static_cast<unsigned char>(label[start]) & 0xC0) == 0x80)
        ++start;                    // never begin inside a multi-byte character
    return std::string(label.substr(start));
}

} // namespace ostrel::platform
