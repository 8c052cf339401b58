#pragma once
// Completion's state shared by every terminal tab of a signed-in period: the command
// specifications, one history ranker seeded from the workspace, one snippet library kept equal
// to the workspace's snippets, and the controller of each attached tab. The terminal feature
// makes it at sign-in and registers it under "terminal.completion". Main thread only.

#include "Ostrel/Completion/CompletionController.h"

#include "OstrelComplete/History/HistoryRanker.h"
#include "OstrelComplete/Snippets/Snippet.h"
#include "OstrelComplete/Specs/SpecStore.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace ostrel::app {

class AppState;
class SessionTab;

class CompletionService {
public:
    static constexpr size_t HistorySeed = 2000;

    // Reads the newest stored history rows of the open workspace into `history`, oldest first,
    // and starts reading every specification on a worker, so a first keystroke reads no file.
    CompletionService(AppState& app, CompletionController::Environment environment,
                      std::shared_ptr<complete::SpecStore> specs = findSpecs());

    // The application's specification folder: "specs" in the resources, else, in developer
    // builds, a "specs" folder found upward from the executable's folder (8 folders at most).
    // Never the working folder: a planted folder would decide what accepting types.
    static std::shared_ptr<complete::SpecStore> findSpecs();
    static std::shared_ptr<complete::SpecStore> findSpecs(const std::optional<std::filesystem::path>& resources,
                                                          const std::optional<std::filesystem::path>& executableFolder,
                                                          bool searchUpward);

    // Gives a new tab its controller, when there are specifications and the tab tracks commands;
    // drops the controllers of tabs that are gone.
    void attach(const std::shared_ptr<SessionTab>& tab, AppState& app);
    // Makes the library equal to the workspace's snippets: new ones added, edited ones
    // replaced, deleted ones removed; of two names differing in case the first wins.
    void syncSnippets(AppState& app);

    std::shared_ptr<CompletionController> controller(const std::array<uint8_t, 16>& tab) const;

    const std::shared_ptr<complete::SpecStore> specs;
    const std::shared_ptr<complete::HistoryRanker> history = std::make_shared<complete::HistoryRanker>();
    const std::shared_ptr<complete::SnippetLibrary> snippets = std::make_shared<complete::SnippetLibrary>();
    std::map<std::array<uint8_t, 16>, std::shared_ptr<CompletionController>> controllers;

private:
    CompletionController::Environment m_environment;
    // The workspace's snippets as last put in `snippets`: every refresh asks, few change them.
    std::vector<data::SnippetRow> m_syncedSnippets;
};

} // namespace ostrel::app
