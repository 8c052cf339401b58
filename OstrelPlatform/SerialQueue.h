#pragma once
// A serial queue: one thread running its tasks one at a time, in the order they were queued.
// One SSH connection, one local or stream session: one queue each. The queue keeps the label
// its owner gives ("ostrel.ssh.connection"); Linux thread names hold 15 bytes, so the thread
// gets threadNameFor(label).
//
// A task must not throw: an exception escaping a queued task ends the process, as any other
// fault on a worker thread would. sync() is the exception: it carries the task's exception back
// to the caller.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::platform {

// A task queued with SerialQueue::after or every; cancel() keeps it from running again (a run
// already started finishes) and releases what the task holds. Any thread.
class ScheduledTask {
public:
    ScheduledTask() = default;
    void cancel();
    bool isCancelled() const;      // a default-constructed task counts as cancelled

    struct State;

private:
    friend class SerialQueue;
    explicit ScheduledTask(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs the tasks already queued (and those they queue), drops delayed ones that are not yet
    // due, then joins. Released on its own thread (the last owner let go inside a task), it
    // finishes the same way without joining itself.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    // Runs task on the queue and waits for it; rethrows what it throws. Called on the queue's
    // own thread it runs the task inline, so a queue never deadlocks on itself.
    template <class F> auto sync(F task) -> decltype(task());
    // Queues task once `delay` has passed; tasks due at the same time run in the order given.
    ScheduledTask after(std::chrono::milliseconds delay, std::function<void()> task);
    // A repeating task: first after `interval`, then every `interval` until cancelled. A run that
    // falls behind is not caught up with bursts.
    ScheduledTask every(std::chrono::milliseconds interval, std::function<void()> task);

    bool isCurrent() const;          // true on this queue's thread
    const std::string& label() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// The thread name for a queue label: a leading "ostrel." is dropped (every label has it), and
// what is still longer than 15 bytes keeps its last 15 bytes, where labels are most distinct,
// cut on a UTF-8 character boundary.
std::string threadNameFor(std::string_view label);

template <class F> auto SerialQueue::sync(F task) -> decltype(task())
{
    using Result = decltype(task());
    if (isCurrent())
        return task();
    auto job = std::make_shared<std::packaged_task<Result()>>(std::move(task));
    auto future = job->get_future();
    async([job] { (*job)(); });
    return future.get();
}

} // namespace ostrel::platform
