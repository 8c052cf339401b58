#pragma once
// Runs work on the main thread: at once when already there, else by waiting for the main queue.
// The vault and the assistant's host are touched only there.

#include "OstrelPlatform/MainQueue.h"

#include <utility>

namespace ostrel::core {

template <class F> auto onMainThread(F work) -> decltype(work())
{
    if (platform::MainQueue::isMainThread())
        return work();
    return platform::MainQueue::call(std::move(work));
}

} // namespace ostrel::core
