#pragma once
// Cancellation and time limits for blocking work. An asynchronous operation of the system is
// a blocking call on a worker thread; its cancellation is a CancelToken it checks (or waits
// on), its time limit a deadline passed down or withTimeout around it.

#include <chrono>
#include <functional>
#include <stop_token>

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
// op; an exception from op is rethrown. op must not touch the caller's stack after a time-out.
template <class F>
auto withTimeout(Clock::duration limit, F op, const char* message = "The operation timed out.")
    -> decltype(op(CancelToken{}));

} // namespace ostrel::platform

