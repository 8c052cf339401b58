#pragma once
// What features hang on every terminal tab: the assistant's hooks and the tab action menu.

#include "Ostrel/App/Actions.h"

#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class TerminalHooks {
public:
    std::function<void(TabItem&, const std::string& command, std::optional<int> exitCode)> explainFailure;
    // Makes the request text from the screen text actually sent (none when it is left out).
    using AiRequestBuilder = std::function<std::string(const std::optional<std::string>& screen)>;
    // One short answer without tools for the slot ("inline" or "chat"): the screen text is
    // redacted, or left out where the team's policy forbids reading the screen, before the
    // builder gets it. Nothing when no model answered; throws when the request fails; ends
    // early once `cancel` is cancelled. Blocking: called off the main thread.
    std::function<std::optional<std::string>(const std::string& system, const std::string& slot,
                                             const std::optional<std::string>& screen, const AiRequestBuilder& build,
                                             const platform::CancelToken& cancel)>
        aiComplete;
    // Whether a model is set up for the slot. Blocking: called off the main thread.
    std::function<bool(const std::string& slot)> aiHasModel;
    std::vector<TabAction> tabActions;
};

} // namespace ostrel::app
