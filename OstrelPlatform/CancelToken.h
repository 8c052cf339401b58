#pragma once
// Cancellation and time limits for blocking work. An asynchronous operation of the system is
// a blocking call on a worker thread; its cancellation is a CancelToken it checks (or waits
// on), its time limit a deadline passed down or withTimeout around it.

#include "OstrelPlatform/Alarms.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/TaskPool.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>

namespace ostrel::platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class CancelToken {
public:
    CancelToken() = default;                       // never cancelled
    // The moment of a cancel through a bare stop_token is taken when its stop is requested.
    explicit CancelToken(std::stop_token token);

    bool isCancelled() const { return m_token.stop_requested(); }
    // Throws ostrel::CancelledError when cancelled.
    void throwIfCancelled() const;
    // Waits until cancelled or the deadline passes; true when cancelled.
    bool waitUntil(Deadline deadline) const;
    bool waitFor(Clock::duration duration) const { return waitUntil(Clock::now() + duration); }
    const std::stop_token& stopToken() const { return m_token; }
    // When the cancel came; nothing while not cancelled. The steps that end a cancelled job
    // count their grace from here, so together they take no longer than one grace, however
    // many there are and however late each one first looks.
    std::optional<Deadline> cancelledAt() const;

private:
    friend class CancelSource;
    // The first cancel's moment, shared by every copy of a token and by its source.
    struct Moment {
        static constexpr Clock::rep Unset = std::numeric_limits<Clock::rep>::min();
        std::atomic<Clock::rep> ticks{Unset};
        void stamp();
        struct Stamp {
            Moment* moment;
            void operator()() const { moment->stamp(); }
        };
        std::optional<std::stop_callback<Stamp>> watch;    // for a token with no CancelSource
    };
    CancelToken(std::stop_token token, std::shared_ptr<Moment> moment)
        : m_token(std::move(token)), m_moment(std::move(moment)) {}

    std::stop_token m_token;
    std::shared_ptr<Moment> m_moment;
};

class CancelSource {
public:
    CancelToken token() const { return CancelToken(m_source.get_token(), m_moment); }
    void cancel()
    {
        if (m_moment)
            m_moment->stamp();
        m_source.request_stop();
    }
    bool isCancelled() const { return m_source.stop_requested(); }

private:
    std::stop_source m_source;
    std::shared_ptr<CancelToken::Moment> m_moment = std::make_shared<CancelToken::Moment>();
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

// The awaiting form: op(token) runs on the calling thread, raced against the limit and against
// `cancel`; the loser is cancelled (op through its token) and waited for, so when the call
// returns op has ended and nothing of it runs on. Whichever ends first decides:
// - op: its value, or its exception unchanged;
// - the limit: TimeoutError(message), or CancelledError when `cancel` was cancelled as well;
// - `cancel`: CancelledError.
// A limit of zero or less has passed already: op starts with its token cancelled and loses
// unless it never waits. An op that ignores its token makes the call end only when op does.
// An op that throws TimeoutError itself (a nested limit) counts as a time-out of this call.
template <class F>
auto withTimeoutAwaited(Clock::duration limit, const CancelToken& cancel, F&& op,
                        const char* message = "The operation timed out.") -> decltype(op(CancelToken{}));

namespace detail {

// Who ended first in withTimeoutAwaited.
struct Race {
    enum : int { open, operation, timer, cancelled };
    std::atomic<int> first{open};
    CancelSource source;

    void end(int who)
    {
        int expected = open;
        if (first.compare_exchange_strong(expected, who) && who != operation)
            source.cancel();
    }
};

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
auto withTimeoutAwaited(Clock::duration limit, const CancelToken& cancel, F&& op, const char* message)
    -> decltype(op(CancelToken{}))
{
    using Result = decltype(op(CancelToken{}));
    auto race = std::make_shared<detail::Race>();
    std::optional<Alarms::Id> alarm;
    if (limit <= Clock::duration::zero())
        race->end(detail::Race::timer);
    else
        alarm = Alarms::shared().at(Clock::now() + limit, [race] { race->end(detail::Race::timer); });
    std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> value;
    std::exception_ptr failure;
    {
        std::stop_callback linked(cancel.stopToken(), [race] { race->end(detail::Race::cancelled); });
        try {
            if constexpr (std::is_void_v<Result>) {
                op(race->source.token());
                value.emplace();
            } else {
                value.emplace(op(race->source.token()));
            }
        } catch (const TimeoutError&) {
            race->end(detail::Race::timer);
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        race->end(detail::Race::operation);
    }
    if (alarm)
        Alarms::shared().cancel(*alarm);
    switch (race->first.load()) {
    case detail::Race::operation:
        if (failure)
            std::rethrow_exception(failure);
        if constexpr (std::is_void_v<Result>)
            return;
        else
            return std::move(*value);
    case detail::Race::timer:
        if (cancel.isCancelled())
            throw CancelledError("The operation was cancelled.");
        throw TimeoutError(message);
    default:
        throw CancelledError("The operation was cancelled.");
    }
}

template <class F>
auto withTimeout(Clock::duration limit, F op, const char* message) -> decltype(op(CancelToken{}))
{
    return withTimeout(limit, CancelToken{}, std::move(op), message);
}

} // namespace ostrel::platform
