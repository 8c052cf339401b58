#pragma once
// A value that tells its observers after each change. Main thread only, like the models that
// hold it; an observer is removed with the number `observe` gave.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace ostrel::app {

template <class T> class Published {
public:
    Published() = default;
    explicit Published(T value) : m_value(std::move(value)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return m_value; }
    const T& operator*() const { return m_value; }
    const T* operator->() const { return &m_value; }

    void set(T value)
    {
        m_value = std::move(value);
        // A copy: an observer may add or remove observers.
        const auto observers = m_observers;
        for (const auto& [id, observer] : observers)
            observer();
    }

    uint64_t observe(std::function<void()> observer)
    {
        m_observers.emplace(++m_next, std::move(observer));
        return m_next;
    }
    void removeObserver(uint64_t id) { m_observers.erase(id); }

private:
    T m_value{};
    uint64_t m_next = 0;
    std::map<uint64_t, std::function<void()>> m_observers;
};

} // namespace ostrel::app
