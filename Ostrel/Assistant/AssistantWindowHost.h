#pragma once
// The window side of the assistant's tools: which pane the person is looking at, whether a
// saved client is connected in some tab, files over a client's SSH connection, and the
// person's answer to a question. It answers only for the signed-in person and the vault it was
// made for; afterwards it reports no tab and refuses questions. The rules of what the assistant
// may see are the toolbox's; this only reports facts. Main thread, except openFiles, which
// blocks on the connection and is called from the assistant's worker.

#include "OstrelAppCore/AiService/AssistantHost.h"

#include <functional>
#include <memory>
#include <string>

namespace ostrel::app {

class AppState;
class SessionTab;

class AssistantWindowHost : public core::AssistantHost {
public:
    // The tab protocol over one terminal tab or split pane.
    class Tab : public core::AssistantTab {
    public:
        explicit Tab(std::shared_ptr<SessionTab> tab) : m_tab(std::move(tab)) {}
        std::optional<data::ClientRow> client() const override;
        std::string name() const override;
        bool isConnected() const override;
        // The last `lines` non-empty lines; the screen's height is read on top, so blank rows at
        // its bottom do not use up the count.
        std::string recentText(int64_t lines) const override;
        core::PromptState promptState() const override;
        const std::shared_ptr<SessionTab>& tab() const { return m_tab; }

    private:
        std::shared_ptr<SessionTab> m_tab;
    };

    using Confirm = std::function<core::HostAnswer(const std::string& title, const std::string& message, const std::string& yes)>;

    // `confirm` puts up the modal question; the application's alert when empty.
    AssistantWindowHost(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace, Confirm confirm = {});

    core::Workspace& workspace() override { return *m_workspace; }
    std::shared_ptr<core::AssistantTab> activeTab() override;
    bool isOpen(const data::ClientRow& client) override;
    std::shared_ptr<core::RemoteFs> openFiles(const data::ClientRow& client, const core::CancelToken& cancel) override;
    core::HostAnswer ask(const std::string& title, const std::string& message, const std::string& yes) override;
    // How the assistant's questions are put to the person when no other confirm is given:
    // deliberately, since the model's own turn is what raises them, with "Refuse the rest" for
    // an answer that raises many.
    static core::HostAnswer question(const std::string& title, const std::string& message, const std::string& yes);
    static constexpr const char* refuseRest = "Refuse the rest";

    static constexpr const char* signedOut = "Ostrel is signed out.";

private:
    // Signed in, over this host's own vault.
    bool ownsApp(const AppState& app) const;

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<core::Workspace> m_workspace;
    Confirm m_confirm;
};

} // namespace ostrel::app
