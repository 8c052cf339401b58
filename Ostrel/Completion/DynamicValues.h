#pragma once
// The computed values of generated arguments (branches, units, containers) for one tab's
// completion. A source's line runs once per source and folder while a line is typed, on a
// worker, in the tab's own shell: over its SSH connection, or on this computer for a local tab,
// within a time limit. An answer that ran out of time is dropped, not waited for; one that comes
// back after the line was cleared (a new prompt) is dropped too. The keystroke that asks never
// waits: it gets what is known now, and the owner is told when more arrives.
//
// Home: the main thread; the runs happen on the task pool and hold this only weakly.

#include "Ostrel/Tabs/RemoteShell.h"

#include "OstrelComplete/Engine/ValueSources.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::app {

class DynamicValues : public std::enable_shared_from_this<DynamicValues> {
public:
    static constexpr auto LocalLimit = std::chrono::seconds(2);
    static constexpr double RemoteLimit = 3;   // seconds, as the connection's runs take them

    // Where the tab's shell runs, read on the main thread.
    struct Shell {
        std::shared_ptr<RemoteShell> remote;   // an SSH tab's connection
        bool local = false;                    // a local tab
        std::optional<std::string> folder;     // the shell's folder, when known
    };
    // Runs a source's line in that shell and gives what it printed; none when it could not run,
    // failed to start or ran out of time. Blocking: called on a worker.
    using Runner = std::function<std::optional<std::string>(const Shell& shell, const complete::ValueSource& source)>;

    explicit DynamicValues(Runner runner);

    // The values known for the source in this shell's folder. When none are known yet a run
    // starts (once per source and folder), and `arrived` is called on the main thread when its
    // answer has been kept.
    const std::vector<complete::GeneratedValue>* values(const complete::ValueSource& source, const Shell& shell,
                                                        std::function<void()> arrived);
    // A new prompt: what is known is forgotten and runs still out are dropped when they end.
    void clear();

    static std::optional<std::string> run(const Shell& shell, const complete::ValueSource& source);

private:
    const Runner m_runner;
    std::map<std::string, std::vector<complete::GeneratedValue>> m_known;   // by source line and folder
    std::set<std::string> m_running;
    int64_t m_generation = 0;
};

} // namespace ostrel::app
