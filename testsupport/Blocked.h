#pragma once
// Waits until a thread sleeps in the kernel, so a test can close or cancel while a read or
// connect is really blocked rather than before it started.

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace ostrel::testsupport {

inline bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return true;
        std::this_thread::yield();
    }
    return false;
}

// Runs `work` on a new thread and returns once that thread is blocked in the kernel.
template <class F> auto startBlocked(F work) -> std::future<decltype(work())>
{
    std::promise<pid_t> started;
    auto tid = started.get_future();
    auto result = std::async(std::launch::async, [work = std::move(work), &started]() mutable {
        started.set_value(::gettid());
        return work();
    });
    waitUntilBlocked(tid.get());
    return result;
}

// Waits until nothing holds `held` any more, for a test that a thread which was told to end
// has ended and let go of its object.
template <class T>
bool waitUntilReleased(const std::weak_ptr<T>& held, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!held.expired()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace ostrel::testsupport
