#pragma once
// The main thread. In the application the Qt event loop runs what is posted (the view layer
// installs its poster at start); in tests and helper modes posted work waits in a queue until
// the thread that owns it drains it.

#include "OstrelPlatform/SerialQueue.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <type_traits>

namespace ostrel::platform {

class MainQueue {
public:
    using Poster = std::function<void(std::function<void()>)>;

    static void post(std::function<void()> task);
    // A repeating timer of the main thread: posts `task` every `interval` until cancelled. A
    // run already posted when it is cancelled still runs, so the task checks what it holds.
    static ScheduledTask every(std::chrono::milliseconds interval, std::function<void()> task);
    // Runs task on the main thread and blocks the calling worker until it has run; rethrows what
    // it throws. Never call it on the main thread.
    template <class F> static auto call(F task) -> decltype(task());

    // The thread that calls this becomes the main thread (the process's first thread by default).
    static void adoptCurrentThread();
    static bool isMainThread();
    // Hands every later post to `poster` (the Qt event loop); an empty poster restores the queue.
    static void setPoster(Poster poster);

    // Drainable queue, on the main thread: runs what is pending; returns how many ran.
    static int drain();
    // Runs posted tasks as they come until `done` is true or the deadline passes; true when done.
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
};

template <class F> auto MainQueue::call(F task) -> decltype(task())
{
    using Result = decltype(task());
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    post([promise, task = std::move(task)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                task();
                promise->set_value();
            } else {
                promise->set_value(task());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future.get();
}

} // namespace ostrel::platform
