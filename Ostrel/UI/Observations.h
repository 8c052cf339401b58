#pragma once
// Observers of published values, removed with the view that holds them; the view holds the
// models they belong to, so they outlive it. Main thread.

#include "Ostrel/UI/Published.h"

#include <functional>
#include <vector>

namespace ostrel::app {

class Observations {
public:
    Observations() = default;
    Observations(const Observations&) = delete;
    Observations& operator=(const Observations&) = delete;
    ~Observations() { clear(); }
    template <class T> void on(Published<T>& value, std::function<void()> changed)
    {
        const auto id = value.observe(std::move(changed));
        m_undo.push_back([&value, id] { value.removeObserver(id); });
    }
    void clear()
    {
        for (auto& undo : m_undo)
            undo();
        m_undo.clear();
    }

private:
    std::vector<std::function<void()>> m_undo;
};

} // namespace ostrel::app
