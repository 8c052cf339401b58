#pragma once
// The AI layer's two generic helpers. withTimeout races one blocking operation against a limit
// in seconds and fails with TimedOut when the limit wins; the operation is cancelled and waited
// for, and an empty or absent result inside the limit is a success. makeStream turns a producer
// into a stream read value by value: the producer runs at once on a worker of its own, is not
// stopped by the caller's cancellation, and is cancelled when the consumer lets go.

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Channel.h"
#include "OstrelPlatform/Error.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace ostrel::ai {

using platform::CancelToken;
using platform::Channel;

// A limit passed first. Carries no sentence of its own: each caller says what took too long.
class TimedOut : public ostrel::TimeoutError {
public:
    TimedOut() : TimeoutError("The operation took too long.") {}
};

namespace detail {
// Seconds to a duration: negative or not a number counts as 0; absurdly long is capped.
inline platform::Clock::duration limitFromSeconds(double seconds)
{
    if (!(seconds > 0))
        return platform::Clock::duration::zero();
    constexpr double Longest = 1e10;
    return std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double>(std::min(seconds, Longest)));
}
} // namespace detail

// A negative limit, or one that is not a number, arms a limit that is due at once. The
// operation's own TimedOut counts as a time-out; a cancelled caller gets CancelledError.
template <class F>
auto withTimeout(double seconds, const CancelToken& cancel, F&& op) -> decltype(op(CancelToken{}))
{
    try {
        return platform::withTimeoutAwaited(detail::limitFromSeconds(seconds), cancel, op);
    } catch (const ostrel::TimeoutError&) {
        throw TimedOut();
    }
}

template <class T> using Emit = std::function<void(T)>;
template <class T> using Producer = std::function<void(const Emit<T>& sink, const CancelToken& cancel)>;

namespace detail {
// Runs a stream's producer on a worker meant for long waits, apart from the shared pool.
void startProducer(std::function<void()> work);
} // namespace detail

// The stream ends normally when the producer returns and with its error when it throws
// (CancelledError included). Values emitted after the stream ended are dropped unseen.
template <class T> Channel<T> makeStream(Producer<T> producer)
{
    auto [sender, channel] = Channel<T>::open();
    platform::CancelSource source;
    sender.onTermination([source]() mutable { source.cancel(); });
    auto run = std::make_shared<std::pair<typename Channel<T>::Sender, Producer<T>>>(std::move(sender),
                                                                                    std::move(producer));
    detail::startProducer([run, token = source.token()] {
        auto& [out, produce] = *run;
        try {
            produce([&out](T value) { out.send(std::move(value)); }, token);
            out.finish();
        } catch (...) {
            out.fail(std::current_exception());
        }
        run->second = nullptr;
    });
    return std::move(channel);
}

} // namespace ostrel::ai
