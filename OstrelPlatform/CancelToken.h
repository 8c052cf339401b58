#pragma once
// Cancellation and time limits for blocking work. An asynchronous operation of the system is
// a blocking call on a worker thread; its cancellation is a CancelToken it checks (or waits
// on), its time limit a deadline passed down or withTimeout around it.

#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/TaskPool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace ostrel::platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class CancelToken {
public:
    CancelToken() = default;                       // never cancelled
    explicit CancelToken(std::stop_token token) : m_token(std::move(token)) {}

    bool isCancelled() const { return m_token.stop_requested(); }
    // Throws ostrel::CancelledError when cancelled.
    void throwIfCancelled() const;
    // Waits until cancelled or the deadline passes; true when cancelled.
    bool waitUntil(Deadline deadline) const;
    bool waitFor(Clock::duration duration) const { return waitUntil(Clock::now() + duration); }
    const std::stop_token& stopToken() const { return m_token; }

private:
    std::stop_token m_token;
};

class CancelSource {
public:
    CancelToken token() const { return CancelToken(m_source.get_token()); }
    void cancel() { m_source.request_stop(); }
    bool isCancelled() const { return m_source.stop_requested(); }

private:
    std::stop_source m_source;
};

// Runs op(token) on a worker of the shared TaskPool and waits at most `limit` for it. On time-out
// the token is cancelled and TimeoutError (with `message`) is thrown without waiting further for
// op; an exception from op is rethrown. op is moved to the worker and must not touch the
// caller's stack: after a time-out it may still be running.
template <class F>
auto withTimeout(Clock::duration limit, F op, const char* message = "The operation timed out.")
    -> decltype(op(CancelToken{}));

// The same, also ended by `cancel`: its cancellation cancels op's token and throws
// CancelledError at once.
template <class F>
auto withTimeout(Clock::duration limit, const CancelToken& cancel, F op,
                 const char* message = "The operation timed out.") -> decltype(op(CancelToken{}));

namespace detail {

template <class Result> struct TimedRun {
    std::promise<Result> promise;
    std::mutex mutex;               // guards done
    std::condition_variable_any finished;
    bool done = false;
};

} // namespace detail

template <class F>
auto withTimeout(Clock::duration limit, const CancelToken& cancel, F op, const char* message)
    -> decltype(op(CancelToken{}))
{
    using Result = decltype(op(CancelToken{}));
    cancel.throwIfCancelled();
    auto run = std::make_shared<detail::TimedRun<Result>>();
    auto future = run->promise.get_future();
    CancelSource source;
    // std::function needs a copyable task, so a move-only op travels behind a shared_ptr.
    TaskPool::shared().post([run, token = source.token(), op = std::make_shared<F>(std::move(op))] {
        try {
            if constexpr (std::is_void_v<Result>) {
                (*op)(token);
                run->promise.set_value();
            } else {
                run->promise.set_value((*op)(token));
            }
        } catch (...) {
            run->promise.set_exception(std::current_exception());
        }
        {
            std::lock_guard lock(run->mutex);
            run->done = true;
        }
        run->finished.notify_all();
    });
    bool done;
    {
        std::unique_lock lock(run->mutex);
        done = run->finished.wait_until(lock, cancel.stopToken(), Clock::now() + limit,
                                        [&] { return run->done; });
    }
    if (!done) {
        source.cancel();
        if (cancel.isCancelled())
            throw CancelledError("The operation was cancelled.");
        throw TimeoutError(message);
    }
    return future.get();
}

template <class F>
auto withTimeout(Clock::duration limit, F op, const char* message) -> decltype(op(CancelToken{}))
{
    return withTimeout(limit, CancelToken{}, std::move(op), message);
}

} // namespace ostrel::platform
