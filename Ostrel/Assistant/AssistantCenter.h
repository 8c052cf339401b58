#pragma once
// The signed-in period's assistant service: it holds the AI service and the chat, decides in
// which tab a question to the assistant is shown, what a chosen search hit does, and when the
// search-or-ask palette opens and closes. The feature's install step makes it at each sign-in
// and plugs the assistant into the terminal's hooks. Main thread.

#include "Ostrel/App/AppCommands.h"
#include "Ostrel/Assistant/ChatModel.h"
#include "Ostrel/Assistant/ModelsModel.h"
#include "Ostrel/UI/Published.h"

#include "OstrelAppCore/Search/SearchLogic.h"

#include <memory>
#include <string>
#include <vector>

namespace ostrel::core {
class AiService;
class AssistantToolbox;
} // namespace ostrel::core

namespace ostrel::app {

class AppState;
class SessionTab;

class AssistantCenter : public AssistantCommands, public std::enable_shared_from_this<AssistantCenter> {
    struct Private {};

public:
    // With an open vault, the assistant's tools come with it, over a window host of that vault.
    static std::shared_ptr<AssistantCenter> make(std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app,
                                                 ChatModel::After after = {});
    AssistantCenter(Private, std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app);

    const std::shared_ptr<core::AiService> ai;
    std::shared_ptr<ChatModel> chat;
    std::shared_ptr<ModelsModel> models;
    Published<bool> searchShown{false};
    Published<std::string> searchText;

    void showSearch(const std::string& text) override;
    void hideSearch();
    void toggle() override;
    std::vector<core::SearchHit> hits() const;
    void run(const core::SearchHit& hit);
    void ask(const std::string& text, const std::shared_ptr<SessionTab>& beside);

    // Puts the keyboard focus into the terminal of the tab's active pane.
    static void focusTerminal(SessionTab& tab);

private:
    // Brings the terminal tabs to the front and gives the tab to show the chat in: the given
    // one, the current one, or a new local shell.
    std::shared_ptr<SessionTab> host(const std::shared_ptr<SessionTab>& given);
    bool locked() const;

    std::weak_ptr<AppState> m_app;
};

namespace AssistantFeature {
    // The install step of each sign-in: the AI service, the center as the assistant service, the
    // terminal's explain and completion hooks, and the sign-out hook.
    void install(AppState& app);
    // The host name of the demo's made-up backend: plan programs are then not looked for on
    // the search path.
    inline constexpr const char* demoMarker = "demo.invalid";
} // namespace AssistantFeature

} // namespace ostrel::app
