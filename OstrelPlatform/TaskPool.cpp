#include "OstrelPlatform/TaskPool.h"

#include "OstrelPlatform/SerialQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>

namespace ostrel::platform {

namespace {
constexpr auto IdleLimit = std::chrono::seconds(30);
constexpr unsigned SharedBound = 64;
} // namespace

struct TaskPool::Impl {
    Impl(unsigned bound, std::string name) : maxThreads(std::max(bound, 1u)), threadName(std::move(name)) {}

    const unsigned maxThreads;
    const std::string threadName;

    std::mutex mutex;               // guards every member below
    std::condition_variable wake;
    std::deque<std::function<void()>> pending;
    std::unordered_map<std::thread::id, std::thread> workers;
    std::vector<std::thread> retired;   // workers that ended on their own, still to be joined
    size_t idle = 0;
    bool stopping = false;

    void work()
    {
        pthread_setname_np(pthread_self(), threadName.c_str());
        std::unique_lock lock(mutex);
        for (;;) {
            if (!pending.empty()) {
                auto task = std::move(pending.front());
                pending.pop_front();
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
                continue;
            }
            if (stopping)
                return;
            ++idle;
            const bool woken = wake.wait_for(lock, IdleLimit, [&] { return !pending.empty() || stopping; });
            --idle;
            if (!woken) {
                // Hand our own thread object to whoever joins next; we cannot join ourselves.
                auto self = workers.extract(std::this_thread::get_id());
                retired.push_back(std::move(self.mapped()));
                return;
            }
        }
    }
};

TaskPool::TaskPool(unsigned maxThreads) : m_impl(std::make_unique<Impl>(maxThreads, "ostrel.worker")) {}

TaskPool::TaskPool(unsigned maxThreads, std::string_view label)
    : m_impl(std::make_unique<Impl>(maxThreads, threadNameFor(label)))
{
}

TaskPool::~TaskPool()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
        for (auto& [id, thread] : m_impl->workers)
            threads.push_back(std::move(thread));
        m_impl->workers.clear();
        for (auto& thread : m_impl->retired)
            threads.push_back(std::move(thread));
        m_impl->retired.clear();
    }
    m_impl->wake.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void TaskPool::post(std::function<void()> task)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->pending.push_back(std::move(task));
        finished.swap(m_impl->retired);
        // Workers register under this lock, so a new one cannot look itself up too early.
        if (m_impl->idle < m_impl->pending.size() && m_impl->workers.size() < m_impl->maxThreads) {
            std::thread thread([impl = m_impl.get()] { impl->work(); });
            const auto id = thread.get_id();
            m_impl->workers.emplace(id, std::move(thread));
        }
    }
    m_impl->wake.notify_one();
    for (auto& thread : finished)
        thread.join();
}

TaskPool& TaskPool::shared()
{
    static TaskPool* pool = new TaskPool(SharedBound);
    return *pool;
}

} // namespace ostrel::platform
