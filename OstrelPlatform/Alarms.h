#pragma once
// One shared thread that runs short callbacks at their deadlines: the timers of the awaiting
// withTimeout. Adding an alarm wakes the thread only when it becomes the earliest, and
// cancelling one never wakes it, so a time limit around every read of a stream costs little.
// A callback must be short and must not throw.

#include <chrono>
#include <cstdint>
#include <functional>

namespace ostrel::platform {

class Alarms {
public:
    using Id = uint64_t;
    using Clock = std::chrono::steady_clock;

    static Alarms& shared();

    Id at(Clock::time_point when, std::function<void()> callback);
    // Removes a pending alarm; one whose callback is running is waited for, so once this
    // returns the callback has either run or never will. Not from inside a callback.
    void cancel(Id id);

    struct Impl;

private:
    Alarms();
    Impl* m_impl;
};

} // namespace ostrel::platform
