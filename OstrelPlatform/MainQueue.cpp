#include "OstrelPlatform/MainQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrel::platform {

namespace {

// Guards the pending tasks, the poster and the main thread's id.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> pending;
    MainQueue::Poster poster;
    std::thread::id mainThread = std::this_thread::get_id();
};

State& state()
{
    static State* s = new State;   // outlives static destructors that may still post
    return *s;
}

} // namespace

void MainQueue::post(std::function<void()> task)
{
    auto& s = state();
    Poster poster;
    {
        std::lock_guard lock(s.mutex);
        if (!s.poster) {
            s.pending.push_back(std::move(task));
            s.wake.notify_all();
            return;
        }
        poster = s.poster;
    }
    poster(std::move(task));
}

ScheduledTask MainQueue::every(std::chrono::milliseconds interval, std::function<void()> task)
{
    // One thread keeps the time for every such timer and only hands each run to the main thread.
    static SerialQueue* clock = new SerialQueue("ostrel.main.timers");
    return clock->every(interval, [task = std::move(task)] { post(task); });
}

void MainQueue::adoptCurrentThread()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.mainThread = std::this_thread::get_id();
}

bool MainQueue::isMainThread()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.mainThread == std::this_thread::get_id();
}

void MainQueue::setPoster(Poster poster)
{
    auto& s = state();
    std::deque<std::function<void()>> waiting;
    {
        std::lock_guard lock(s.mutex);
        s.poster = std::move(poster);
        if (s.poster)
            waiting.swap(s.pending);
    }
    for (auto& task : waiting)
        post(std::move(task));
}

int MainQueue::drain()
{
    auto& s = state();
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(s.mutex);
            if (s.pending.empty())
                return ran;
            task = std::move(s.pending.front());
            s.pending.pop_front();
        }
        task();
        ++ran;
    }
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto& s = state();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Runs what is queued, and looks at `done` whenever the queue is empty, but at least every
    // few milliseconds: tasks that keep queueing more (a flood of output, each flush bringing
    // the next) would otherwise keep the look, and the deadline, from ever coming.
    const auto runQueued = [&] {
        const auto look = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(s.mutex);
                if (s.pending.empty())
                    return;
                task = std::move(s.pending.front());
                s.pending.pop_front();
            }
            task();
            if (std::chrono::steady_clock::now() >= look)
                return;
        }
    };
    for (;;) {
        runQueued();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // `done` may turn true on another thread without a post, so wake now and then to look.
        std::unique_lock lock(s.mutex);
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
        s.wake.wait_until(lock, slice, [&] { return !s.pending.empty(); });
    }
}

} // namespace ostrel::platform
