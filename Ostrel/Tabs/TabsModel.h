#pragma once
// The main window's terminal tabs: the ordered root tabs with the selection, the split panes
// inside each tab, the tabs moved into windows of their own, broadcast typing and the local
// shells new tabs can run; and the making of new tabs with their session recipes and wiring
// (TabsModelNewTabs.cpp). One model lives for the whole run; it owns its tabs, pop-out windows
// and their watchers. Its root state and windows are reached through seams it does not own.
//
// Home: the main thread. Every callback it gives a tab holds the model weakly.

#include "Ostrel/Tabs/AiFence.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/TabsRoot.h"
#include "Ostrel/UI/Published.h"

#include "OstrelSessions/Local/LocalShells.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

using TabId = std::array<uint8_t, 16>;

enum class AsAdministrator : uint8_t { No, Yes };

// What a local tab's session is made from, fixed when the tab is made.
struct LocalRecipe {
    bool asAdministrator = false;
    sessions::LocalShellProfile profile;
    std::vector<std::string> extraArguments;
    bool integrate = true;
    std::optional<std::map<std::string, std::string>> environment;
    // Set for a shell an AI tool asked for: it runs fenced.
    std::optional<AiFence> fence;

    // The shell's options at this size; `current` is this process's environment.
    sessions::LocalShellOptions options(int64_t columns, int64_t rows,
                                        const std::map<std::string, std::string>& current) const;
};

class TabsModel : public std::enable_shared_from_this<TabsModel> {
public:
    // The shells are found once, here, unless given.
    explicit TabsModel(std::optional<std::vector<sessions::LocalShellProfile>> shells = std::nullopt);
    ~TabsModel();
    TabsModel(const TabsModel&) = delete;
    TabsModel& operator=(const TabsModel&) = delete;

    std::weak_ptr<TabsRoot> app;
    std::weak_ptr<TabWindows> windows;
    // Shows a modal alert (the application sets qtTabAlerts()); empty: no alert is shown and a
    // rename changes nothing.
    std::function<AlertAnswer(const Alert&)> present;
    // Makes a tab's view: the Qt terminal view in the application; empty, a headless one.
    std::function<std::unique_ptr<TabTerminal>()> makeView;
    // Starts the shell of a local tab or pane: a LocalShellSession on these options unless set
    // (tests see what a tab would run without running it, sudo above all).
    std::function<std::shared_ptr<sessions::TerminalSession>(const sessions::LocalShellOptions&)> startLocal;

    Published<std::vector<std::shared_ptr<SessionTab>>> tabs;
    // Also clears the activity mark of the tab it names, on every assignment.
    void setSelected(std::optional<TabId> id);
    const Published<std::optional<TabId>>& selected() const { return m_selected; }
    Published<bool> sidebarShown{true};
    // Retitles the main window on every assignment.
    void setBroadcasting(bool on);
    const Published<bool>& broadcasting() const { return m_broadcasting; }
    const std::vector<sessions::LocalShellProfile>& shells() const { return m_shells; }
    const std::map<TabId, std::shared_ptr<SessionTab>>& separateTabs() const { return m_separateTabs; }
    size_t separateWindows() const { return m_separate.size(); }
    size_t closeWatchers() const { return m_closeWatchers.size(); }

    std::shared_ptr<SessionTab> current() const;
    // The popped-out tab whose window is the active one, else the current tab.
    std::shared_ptr<SessionTab> focusedTab() const;
    // The root tabs in order, then the popped-out tabs; each followed by its panes.
    std::vector<std::shared_ptr<SessionTab>> allPanes() const;

    void select(int64_t index);
    void step(int64_t delta);
    void move(const TabId& moved, const TabId& before);
    void add(const std::shared_ptr<SessionTab>& tab);
    void close(const std::shared_ptr<SessionTab>& tab);
    void closePane(const std::shared_ptr<SessionTab>& pane);
    void closeAll();
    void popOut(const std::shared_ptr<SessionTab>& tab);
    // Closes the window a popped-out tab lives in, as its close button does; nothing for a tab
    // that is not popped out.
    void closeWindow(const std::shared_ptr<SessionTab>& tab);

    // New tabs (none of these is added, but for the three openers).
    // `by`: the AI tool whose call opens it, for what its connects record; `fence`, for a client
    // that is a shell of this computer, how that tool's shell is fenced.
    std::shared_ptr<SessionTab> make(const data::ClientRow& client, const std::shared_ptr<TabLauncher>& launcher,
                                     const core::AiActor* by = nullptr, std::optional<AiFence> fence = std::nullopt);
    std::shared_ptr<SessionTab> makeLocal(const sessions::LocalShellProfile& profile, const std::string& name,
                                          std::vector<std::string> extraArguments,
                                          std::optional<std::map<std::string, std::string>> environment,
                                          const std::optional<data::ClientRow>& client, AsAdministrator asAdministrator,
                                          std::optional<AiFence> fence = std::nullopt);
    void adopt(const std::shared_ptr<SessionTab>& tab);
    void newLocalTab(const std::optional<sessions::LocalShellProfile>& profile, AsAdministrator asAdministrator);
    void openShellWithLogin(const std::string& title, const std::map<std::string, std::string>& environment);
    void duplicate(const std::shared_ptr<SessionTab>& tab);
    void split(const std::shared_ptr<SessionTab>& tab);
    void rename(const std::shared_ptr<SessionTab>& tab);
    void toggleRecording(const std::shared_ptr<SessionTab>& tab);
    void toggleLog(const std::shared_ptr<SessionTab>& tab);

    // Text typed into `from`: written to every other connected terminal while broadcasting.
    void broadcast(const SessionTab& from, const std::string& text) const;

    static constexpr const char* administratorBanner =
        "Administrator: commands here run with full rights on this computer. Take care.";

private:
    void removeRoot(size_t index);
    void focusWithin(SessionTab& root) const;
    void popOutClosed(const TabId& id);
    std::shared_ptr<SessionTab> makeTab(std::string name, const std::optional<data::ClientRow>& client,
                                        SessionTab::SessionMaker maker);
    std::optional<sessions::LocalShellProfile> profileNamed(const std::string& name) const;
    void tell(const std::string& text) const;

    std::vector<sessions::LocalShellProfile> m_shells;
    Published<std::optional<TabId>> m_selected;
    Published<bool> m_broadcasting{false};
    std::map<TabId, std::unique_ptr<TabWindow>> m_separate;
    std::map<TabId, std::shared_ptr<SessionTab>> m_separateTabs;
    std::map<TabId, std::unique_ptr<WindowCloseWatcher>> m_closeWatchers;
};

} // namespace ostrel::app
