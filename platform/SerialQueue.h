#pragma once
// A serial queue: one thread running its tasks one at a time, in the order they were queued.
// One SSH connection, one local or stream session: one queue each. The queue keeps the label
// its owner gives ("ostrel.ssh.connection"); the thread is named with the label's last 15 bytes.

#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::platform {

// A task queued with SerialQueue::after or a Timer; cancel() keeps it from running (a run
// already started finishes).
class ScheduledTask {
public:
    ScheduledTask() = default;
    void cancel();
    bool isCancelled() const;

private:
    friend class SerialQueue;
    struct State;
    explicit ScheduledTask(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs the tasks already queued (delayed ones that are not yet due are dropped), then joins.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    // Runs task on the queue and waits for it; rethrows what it throws. Called on the queue's
    // own thread it runs the task inline, so a queue never deadlocks on itself.
    template <class F> auto sync(F task) -> decltype(task());
    ScheduledTask after(std::chrono::milliseconds delay, std::function<void()> task);
    // A repeating task: every `interval` until cancelled.
    ScheduledTask every(std::chrono::milliseconds interval, std::function<void()> task);

    bool isCurrent() const;          // true on this queue's thread
    const std::string& label() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::platform
