#pragma once
// What the tab model needs of the root state and of the windows, so it stays free of the
// widget toolkit and of the objects of the signed-in period: the root state answers whether a
// page covers the terminal area and hands out the launcher and the open vault's few services a
// tab uses; the windows side makes pop-out windows and retitles the main window.
// Main thread only.

#include "Ostrel/Tabs/RemoteShell.h"
#include "Ostrel/UI/Alert.h"

#include "OstrelData/ClientRows.h"
#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"
#include "OstrelSessions/TerminalSession.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
struct AiActor;
} // namespace ostrel::core

namespace ostrel::app {

class SessionTab;

// The connection launcher as a tab uses it.
class TabLauncher {
public:
    virtual ~TabLauncher() = default;
    // May ask the person; throws the launcher's error when no session can be made. `by`: the AI
    // tool whose call opened the tab (none for the person's), named by the secret's use.
    virtual std::shared_ptr<sessions::TerminalSession> terminal(const data::ClientRow& client, int64_t columns,
                                                                int64_t rows, const core::AiActor* by) = 0;
    // The tab's session of this client connected: the launcher audits it.
    virtual void connected(const data::ClientRow& client) = 0;
    // How a tab reaches the connection under a session this launcher made (saved tunnels,
    // shell integration); none for sessions without one.
    virtual std::shared_ptr<RemoteShell> remoteShell(const std::shared_ptr<sessions::TerminalSession>&)
    {
        return nullptr;
    }
    // The sentence a tab shows for a failed connect.
    virtual std::string failureText(const std::exception& error) { return error.what(); }
    // The client as the vault has it now (its saved tunnels may have changed since the tab opened).
    virtual std::optional<data::ClientRow> freshClient(const data::Guid&) { return std::nullopt; }
};

// A feature's entry in a tab's context menu, bound to the tab.
struct TabMenuEntry {
    std::string title;
    std::function<void()> run;
};

class TabsRoot {
public:
    virtual ~TabsRoot() = default;
    // A page of the main window is in front of the terminal area.
    virtual bool showsPage() const = 0;
    virtual std::shared_ptr<TabLauncher> connections() const = 0;
    // The open vault's part; each does nothing, or answers nothing, while no vault is open.
    virtual bool hasVault() const = 0;
    virtual std::optional<data::ClientRow> savedClient(const data::Guid& id) const = 0;
    virtual std::vector<data::ClientRow> savedClients() const = 0;
    // The stored password of a client, read without a "credential.use" entry.
    virtual std::optional<std::string> storedPassword(const data::Guid& id) const = 0;
    // AI tools are not switched off in the open vault; a root that cannot tell says they may act.
    virtual bool aiToolsOn() const { return true; }
    // An AI tool has had a session (or the files) of this saved client since the sign-in.
    virtual bool aiHadSessionOn(const data::Guid&) const { return false; }
    virtual void addHistory(const std::optional<data::Guid>& clientId, const std::string& command) = 0;
    virtual void audit(const std::string& kind, const std::string& event, const std::string& target,
                       const data::JSONValue& detail) = 0;
    // Gives the tab's view the appearance for its client, when the root has a provider.
    virtual void applyAppearance(SessionTab& tab) = 0;
    // The features' tab-created hooks, in order.
    virtual void tabCreated(SessionTab& tab) = 0;
    // The assistant's explain hook: false when none is installed.
    virtual bool hasExplainHook() const = 0;
    virtual void explainFailure(SessionTab& tab, const std::string& command, int64_t code) = 0;
    // The features' tab actions that apply to this tab, in their order.
    virtual std::vector<TabMenuEntry> tabActions(const std::shared_ptr<SessionTab>& tab) const = 0;
    // Opens the new-client dialog; nothing while no vault is open.
    virtual void newClient() = 0;
};

// A pop-out window's close watcher: the window tells it just before it closes.
class WindowCloseWatcher {
public:
    explicit WindowCloseWatcher(std::function<void()> closed) : m_closed(std::move(closed)) {}
    void windowWillClose() const
    {
        if (m_closed)
            m_closed();
    }

private:
    std::function<void()> m_closed;
};

// A window holding one popped-out tab.
class TabWindow {
public:
    virtual ~TabWindow() = default;
    // Forget the watcher, so a close that follows runs nothing.
    virtual void detachWatcher() = 0;
    virtual void close() = 0;
    // The window is the active one, the one that has the keyboard focus.
    virtual bool isActive() const = 0;
};

class TabWindows {
public:
    virtual ~TabWindows() = default;
    virtual bool hasMainWindow() const = 0;
    virtual void setMainWindowTitle(const std::string& title) = 0;
    // A 1000 by 640 window showing the tab's content, centred, brought to the front; its close
    // goes to the watcher, which outlives the window's use of it.
    virtual std::unique_ptr<TabWindow> popOut(const std::shared_ptr<SessionTab>& tab, const std::string& title,
                                              const WindowCloseWatcher& watcher) = 0;
};

} // namespace ostrel::app
