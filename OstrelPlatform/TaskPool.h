#pragma once
// Workers for blocking work that has no queue of its own (a name lookup, a connect, a helper
// process). A thread is started whenever a task would otherwise wait for a busy one, up to the
// pool's bound, so a task waits behind blocked ones only once the bound is reached; a worker
// idle for a while ends. As with SerialQueue, a posted task must not throw; run() carries the
// task's exception in its future.

#include <functional>
#include <future>
#include <memory>
#include <string_view>

namespace ostrel::platform {

class TaskPool {
public:
    explicit TaskPool(unsigned maxThreads);
    // A pool whose threads carry a name made from `label` (threadNameFor, as SerialQueue does).
    TaskPool(unsigned maxThreads, std::string_view label);
    ~TaskPool();                    // runs queued tasks, then joins
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    template <class F> auto run(F task) -> std::future<decltype(task())>;
    void post(std::function<void()> task);

    // The process's pool for blocking calls; never destroyed, so a call still blocked at exit
    // does not hold the exit up.
    static TaskPool& shared();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

template <class F> auto TaskPool::run(F task) -> std::future<decltype(task())>
{
    using Result = decltype(task());
    auto job = std::make_shared<std::packaged_task<Result()>>(std::move(task));
    auto future = job->get_future();
    post([job] { (*job)(); });
    return future;
}

} // namespace ostrel::platform
