#pragma once
// The staging list behind the people screens: each change the person makes is kept here under
// a key the caller chooses, shown in a list, and carried out only when the whole batch is
// confirmed. The list knows nothing of what a change does: each carries its own apply step.
//
// Main thread only. applyAll runs each apply step on a worker, one after another, and goes on
// on the main thread, so the views may read and stage changes while a step runs.

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class PendingChanges {
public:
    struct Change {
        std::string key;           // what the change is about; also its identity in the list
        std::string description;   // the line shown for it
        std::function<void()> apply;   // blocking; runs off the main thread; throws on failure
        std::any state;            // a value kept for the views (empty: none)
        // Which staging this is: a change staged again under the same key is another one.
        uint64_t serial = 0;

        const std::string& id() const { return key; }
    };
    struct Failure {
        Change change;
        std::string text;
    };
    using Explain = std::function<std::string(const std::exception_ptr&)>;

    PendingChanges() = default;
    PendingChanges(const PendingChanges&) = delete;
    PendingChanges& operator=(const PendingChanges&) = delete;

    const std::vector<Change>& all() const { return m_all; }
    std::function<void()> changed;

    size_t count() const { return m_all.size(); }
    // Replaces the change of the same key in place, else appends; then calls `changed`.
    void set(const std::string& key, std::string description, std::any state, std::function<void()> apply);
    bool undo(const std::string& key);
    bool has(const std::string& key) const;
    template <class T> std::optional<T> state(const std::string& key) const
    {
        for (const auto& change : m_all)
            if (change.key == key)
                if (const T* value = std::any_cast<T>(&change.state))
                    return *value;
        return std::nullopt;
    }
    void clear();

    // Carries out the changes pending now, in order, one at a time. A change that succeeded
    // leaves the list (only that staging: one staged again under its key meanwhile stays); one
    // that failed stays and is reported with explain's text; one whose step was cancelled
    // (ostrel::CancelledError) stays and is not reported. `changed` is called once at the end,
    // then `done` with the failures in order. Both on the main thread.
    void applyAll(Explain explain, std::function<void(std::vector<Failure>)> done);

private:
    void applyNext(std::shared_ptr<struct ApplyRun> run);

    std::vector<Change> m_all;
    uint64_t m_nextSerial = 0;
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace ostrel::core
