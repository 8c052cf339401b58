#pragma once
// The signed-in application's settings service: keeps every open terminal pane's look in
// step with the settings file and the light or dark appearance, checks once per start for a
// newer release and offers it, holds the home page's actions, and types snippets onto a
// terminal prompt. Made anew at each sign-in; main thread only.

#include "Ostrel/App/Actions.h"
#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Settings/AppSettings.h"
#include "OstrelAppCore/Help/UpdateChecker.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <functional>
#include <memory>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace ostrel::app {

class AppState;

class SettingsCenter : public std::enable_shared_from_this<SettingsCenter> {
public:
    SettingsCenter(const std::shared_ptr<AppState>& app, core::AppSettings& settings);
    ~SettingsCenter();
    SettingsCenter(const SettingsCenter&) = delete;
    SettingsCenter& operator=(const SettingsCenter&) = delete;

    core::AppSettings& settings;
    Published<std::optional<std::string>> backupError;
    Published<std::optional<core::UpdateInfo>> update;
    Published<bool> updateChecked{false};
    Published<std::vector<HomeAction>> homeActions;
    std::function<void(const data::ClientRow&)> openFiles;
    std::function<void(const std::optional<data::ClientRow>&)> openTransfer;
    std::map<data::Guid, core::TerminalLook> tabLooks;   // by tab id
    // The fill-in dialog of a snippet with blanks, made by the snippets feature.
    std::function<std::shared_ptr<SheetContent>(const std::string& name, const std::string& body,
                                                std::function<void(const std::string&)> insert)>
        snippetDialog;

    // Settings and appearance observation, then the update check.
    void start();
    void reapplyLooks();
    // Blocking network work on the shared pool; the answer is published on the main queue.
    void checkForUpdate();
    // The scheduled backup: written off the main thread when due; the outcome is published
    // in backupError, and the workspace is told when a backup was written.
    void runBackupIfDue();
    // Pins the client to the favourites once; a failure is shown.
    // Whether the client is one of the favourites already.
    bool isPinned(const data::ClientRow& client) const;
    void pin(const data::ClientRow& client);
    // Removes the client's favourites.
    void unpin(const data::ClientRow& client);
    // Carries out a favourite as far as its target exists; otherwise the person is told.
    void run(const data::FavoriteRow& favorite);
    void openUpdate();
    void addHomeAction(HomeAction action);
    void useSnippet(const std::string& name, const std::string& body);
    void insertIntoTerminal(const std::string& text);

    // Seams: how an address is handed to the browser, and the release check itself.
    static void setOpenUrl(std::function<void(const std::string&)> open);
    static void setChecker(std::function<std::optional<core::UpdateInfo>(const core::AppVersion&)> check);
    static void openUrl(const std::string& url);
    // The information alert ("Ostrel", the sentence, OK).
    static void setInform(std::function<void(const std::string&)> inform);

    static constexpr const char* noTerminal = "Open a terminal tab first; the command goes onto its prompt.";
    static constexpr const char* staleFavorite =
        "This favourite points at something that no longer exists or isn't shared with you.";

private:
    void settingsChanged();
    void startBackups();
    static void inform(const std::string& text);

    std::weak_ptr<AppState> m_app;
    std::optional<core::AppSettings::ObserverId> m_observer;
    std::unique_ptr<QTimer> m_backupTimer;
};

} // namespace ostrel::app
