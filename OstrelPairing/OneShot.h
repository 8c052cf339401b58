#pragma once
// A value set once and awaited by any number of threads. Races are built by letting several
// parties try to set the same one: the first fulfil decides, later ones change nothing. A party
// can also be a continuation (`then`) instead of a waiting thread, so a race needs no thread of
// its own per party. Continuations and waiters are resumed outside the lock, in the order they
// came, so they may use the same OneShot again.


#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel::pairing {

template <class T> class OneShot {
public:
    // True when this call set the value.
    bool fulfill(T value)
    {
        std::vector<std::function<void(const T&)>> continuations;
        {
            std::lock_guard lock(m_mutex);
            if (m_value)
                return false;
            m_value.emplace(std::move(value));
            continuations.swap(m_continuations);
        }
        m_set.notify_all();
        for (auto& continuation : continuations)
            continuation(*m_value);   // the value never changes once set
        return true;
    }

    T wait()
    {
        std::unique_lock lock(m_mutex);
        m_set.wait(lock, [&] { return m_value.has_value(); });
        return *m_value;
    }

    // Runs `continuation` with the value once it is set: at once when it is already.
    void then(std::function<void(const T&)> continuation)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_value) {
                m_continuations.push_back(std::move(continuation));
                return;
            }
        }
        continuation(*m_value);
    }

    std::optional<T> peek() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;   // guards m_value and m_continuations
    std::condition_variable m_set;
    std::optional<T> m_value;
    std::vector<std::function<void(const T&)>> m_continuations;
};

} // namespace ostrel::pairing
