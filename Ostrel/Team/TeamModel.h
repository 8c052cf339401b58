#pragma once
// The signed-in organisation's team services as the views see them: the card re-reads the
// policy service whenever `changes` moves, which happens after every policy change the hub
// reports and after a manual refresh. Plain C++: no Qt. Main thread.

#include "Ostrel/UI/Published.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace ostrel::core {
class TeamServices;
class Workspace;
} // namespace ostrel::core

namespace ostrel::app {

class TeamModel : public std::enable_shared_from_this<TeamModel> {
    struct Private {};

public:
    // Listens to the hub; each change is announced on the main queue, then the workspace tells
    // its listeners, so pages that depend on the organisation's rights reload.
    static std::shared_ptr<TeamModel> make(std::shared_ptr<core::TeamServices> services,
                                           std::weak_ptr<core::Workspace> workspace);
    TeamModel(Private, std::shared_ptr<core::TeamServices> services);
    TeamModel(const TeamModel&) = delete;
    TeamModel& operator=(const TeamModel&) = delete;

    const std::shared_ptr<core::TeamServices> services;
    // Raised by one for every announced change.
    Published<int64_t> changes{0};

    // Fetches the policy again on a worker, then announces a change; `done` (optional) runs on
    // the main thread after that.
    void refresh(std::function<void()> done = {});
    void announce() { changes.set(changes.get() + 1); }
};

} // namespace ostrel::app
