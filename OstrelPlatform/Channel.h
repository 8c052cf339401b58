#pragma once
// A single-consumer stream of values between threads: the producer's Sender sends, finishes
// normally or fails with one error; the consumer's Channel takes the values in order, then
// the end (or that error, once). The buffer is unbounded: nothing sent is dropped while the
// consumer is attached.
//
// The stream terminates when the producer ends it, when the consumer lets go of its Channel,
// or when the consumer's wait is cancelled; termination runs the producer's termination action
// once (outside the lock), which is how a consumer that stops listening cancels its producer.
// After termination by the consumer, sends are dropped and report false.
//
// A producer may also ask to wait while the unread values weigh more than a bound (given a
// weight function), to keep a fast producer from filling memory. The consumer takes what waits
// in one batch, so the bound counts values not yet taken by it.

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/SpinHint.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <utility>

namespace ostrel::platform {

namespace detail {

template <class T> struct ChannelCore {
    enum class State { Open, Finished, Terminated };

    std::mutex mutex;             // guards every member below
    std::condition_variable_any changed;
    std::deque<T> items;
    std::function<size_t(const T&)> weigh;
    size_t weight = 0;
    State state = State::Open;
    std::exception_ptr error;
    bool errorDelivered = false;
    std::function<void()> onTermination;
    bool terminated = false;      // the termination action has been taken
    bool consumerWaiting = false; // a send has someone to wake

    // Called with the lock held; gives the action to run once the lock is released.
    std::function<void()> takeTermination()
    {
        if (terminated)
            return {};
        terminated = true;
        return std::move(onTermination);
    }

    void end(std::exception_ptr failure)
    {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex);
            if (state != State::Open)
                return;
            state = State::Finished;
            error = std::move(failure);
            action = takeTermination();
        }
        changed.notify_all();
        if (action)
            action();
    }

    void terminate()
    {
        std::function<void()> action;
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex);
            if (state == State::Open)
                state = State::Terminated;
            dropped.swap(items);
            weight = 0;
            action = takeTermination();
        }
        changed.notify_all();
        if (action)
            action();
    }
};

} // namespace detail

template <class T> class Channel {
public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept
        {
            if (this != &other) {
                abandon();
                m_core = std::move(other.m_core);
            }
            return *this;
        }
        // A producer that stops without finishing fails the stream, so a cut-off stream is
        // never taken for a whole one.
        ~Sender() { abandon(); }

        // False when the value was dropped: the stream has ended or the consumer has gone.
        bool send(T value)
        {
            if (!m_core)
                return false;
            {
                std::lock_guard lock(m_core->mutex);
                if (m_core->state != Core::State::Open)
                    return false;
                if (m_core->weigh)
                    m_core->weight += m_core->weigh(value);
                m_core->items.push_back(std::move(value));
                if (!m_core->consumerWaiting)
                    return true;
            }
            m_core->changed.notify_all();
            return true;
        }
        void finish()
        {
            if (m_core)
                m_core->end(nullptr);
        }
        void fail(std::exception_ptr error)
        {
            if (m_core)
                m_core->end(error ? std::move(error) : std::make_exception_ptr(Error("The stream failed.")));
        }
        // Runs once when the stream terminates; at once when it already has.
        void onTermination(std::function<void()> action)
        {
            if (!m_core)
                return;
            {
                std::lock_guard lock(m_core->mutex);
                if (!m_core->terminated) {
                    m_core->onTermination = std::move(action);
                    return;
                }
            }
            action();
        }
        bool isTerminated() const
        {
            if (!m_core)
                return true;
            std::lock_guard lock(m_core->mutex);
            return m_core->terminated;
        }
        // Waits while the unread values weigh more than `limit`. False when the stream has
        // terminated or `cancel` fired instead.
        bool waitForRoom(size_t limit, const CancelToken& cancel = {})
        {
            if (!m_core)
                return false;
            std::unique_lock lock(m_core->mutex);
            m_core->changed.wait(lock, cancel.stopToken(),
                                 [&] { return m_core->terminated || m_core->weight <= limit; });
            return !m_core->terminated && !cancel.isCancelled();
        }

    private:
        friend class Channel;
        using Core = detail::ChannelCore<T>;
        explicit Sender(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
        void abandon()
        {
            if (m_core)
                m_core->end(std::make_exception_ptr(Error("The stream stopped before it was complete.")));
            m_core.reset();
        }
        std::shared_ptr<Core> m_core;
    };

    struct Pair;
    // `weigh` gives each value's weight for Sender::waitForRoom; none weighs nothing.
    static Pair open(std::function<size_t(const T&)> weigh = {});

    Channel() = default;          // an empty stream: already at its end
    Channel(Channel&&) noexcept = default;
    Channel& operator=(Channel&& other) noexcept
    {
        if (this != &other) {
            close();
            m_core = std::move(other.m_core);
            m_taken = std::move(other.m_taken);
            m_pull = std::move(other.m_pull);
        }
        return *this;
    }
    ~Channel() { close(); }

    // A stream whose values are made on the consumer's thread, one per next(): `pull` gives the
    // next value, or absent at the end, and may throw. Letting go destroys `pull` and what it
    // holds. For a stage that only transforms another stream, with no thread of its own.
    static Channel pulling(std::function<std::optional<T>(const CancelToken& cancel)> pull)
    {
        Channel channel;
        channel.m_pull = std::move(pull);
        return channel;
    }

    // The next value; absent at the normal end, and after the stream terminated. The producer's
    // error is thrown once, after every value sent before it. A wait that `cancel` ends
    // terminates the stream and throws CancelledError; values already waiting are taken first.
    std::optional<T> next(const CancelToken& cancel = {})
    {
        if (m_pull)
            return nextPulled(cancel);
        if (!m_taken.empty()) {
            T value = std::move(m_taken.front());
            m_taken.pop_front();
            return value;
        }
        if (!m_core)
            return std::nullopt;
        std::exception_ptr error;
        std::optional<std::chrono::steady_clock::time_point> spinUntil;
        {
            std::unique_lock lock(m_core->mutex);
            for (;;) {
                if (!m_core->items.empty()) {
                    // Take everything waiting at once: one lock per batch, not per value.
                    m_taken.swap(m_core->items);
                    T value = std::move(m_taken.front());
                    m_taken.pop_front();
                    if (m_core->weigh) {
                        m_core->weight = 0;
                        lock.unlock();
                        m_core->changed.notify_all();
                    }
                    return value;
                }
                if (m_core->state == Core::State::Terminated)
                    return std::nullopt;
                if (m_core->state == Core::State::Finished) {
                    if (!m_core->error || m_core->errorDelivered)
                        return std::nullopt;
                    m_core->errorDelivered = true;
                    error = m_core->error;
                    break;
                }
                if (cancel.isCancelled())
                    break;
                if (!spinUntil)
                    spinUntil = std::chrono::steady_clock::now() + SpinBeforeSleep;
                if (std::chrono::steady_clock::now() < *spinUntil) {
                    // While a producer streams, the next value is often a moment away: looking
                    // again for a few microseconds costs less than sleeping and being woken.
                    lock.unlock();
                    for (int i = 0; i < 16; ++i)
                        spinHint();
                    lock.lock();
                    continue;
                }
                m_core->consumerWaiting = true;
                m_core->changed.wait(lock, cancel.stopToken(), [&] {
                    return !m_core->items.empty() || m_core->state != Core::State::Open;
                });
                m_core->consumerWaiting = false;
            }
        }
        if (error)
            std::rethrow_exception(error);
        m_core->terminate();
        throw CancelledError("The operation was cancelled.");
    }

    // Lets go: the stream terminates unless it has already ended. Further next() calls give
    // the end.
    void close()
    {
        m_taken.clear();
        m_pull = nullptr;
        if (m_core)
            m_core->terminate();
        m_core.reset();
    }

    bool isOpen() const { return m_core != nullptr || m_pull != nullptr || !m_taken.empty(); }

    static constexpr auto SpinBeforeSleep = std::chrono::microseconds(20);

private:
    using Core = detail::ChannelCore<T>;
    explicit Channel(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::optional<T> nextPulled(const CancelToken& cancel)
    {
        try {
            auto value = m_pull(cancel);
            if (!value)
                m_pull = nullptr;
            return value;
        } catch (...) {
            m_pull = nullptr;
            throw;
        }
    }

    std::shared_ptr<Core> m_core;
    std::deque<T> m_taken;        // taken from the core in one batch, not yet handed out
    std::function<std::optional<T>(const CancelToken&)> m_pull;
};

template <class T> struct Channel<T>::Pair {
    Sender sender;
    Channel channel;
};

template <class T> typename Channel<T>::Pair Channel<T>::open(std::function<size_t(const T&)> weigh)
{
    auto core = std::make_shared<Core>();
    core->weigh = std::move(weigh);
    return Pair{Sender(core), Channel(core)};
}

} // namespace ostrel::platform
