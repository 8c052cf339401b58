#pragma once
// What features hang on every terminal tab: the assistant's hooks and the tab action menu.

#include "Ostrel/App/Actions.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class TerminalHooks {
public:
    std::function<void(TabItem&, const std::string& command, std::optional<int> exitCode)> explainFailure;
    std::function<std::optional<std::string>()> aiComplete;     // blocking; run off the main thread
    std::function<bool(const std::string&)> aiHasModel;         // blocking; run off the main thread
    std::vector<TabAction> tabActions;
};

} // namespace ostrel::app
