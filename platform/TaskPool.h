#pragma once
// Workers for blocking work that has no queue of its own. run() returns a future; the shared
// pool grows up to a bound and a task never waits behind a blocked one for long.

#include <functional>
#include <future>
#include <memory>

namespace ostrel::platform {

class TaskPool {
public:
    explicit TaskPool(unsigned maxThreads);
    ~TaskPool();                    // runs queued tasks, then joins
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    template <class F> auto run(F task) -> std::future<decltype(task())>;
    void post(std::function<void()> task);

    static TaskPool& shared();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::platform
