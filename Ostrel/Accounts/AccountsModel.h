#pragma once
// The accounts page's model: the published state the page shows (note, busy, check results,
// the git hosts, search and selection) and every operation the page calls — saving, deleting,
// testing and installing, and this computer's ssh and git set-up. Main thread only; blocking
// work (checks, installs, git) runs on the shared task pool and comes back through the main
// queue, holding the model until it ends. Qt-free: dialogs, the picker and the folder panel
// come through the seams below.

#include "Ostrel/Accounts/AccountDialogModels.h"
#include "Ostrel/App/Actions.h"
#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Accounts/AccountForms.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"
#include "OstrelAppCore/Accounts/CliTools.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::core {
class AccountsService;
class Workspace;
} // namespace ostrel::core

namespace ostrel::app {

class AppState;
class AccountsModel;

// What the account dialogs and the type picker are made from; supplied by the views. The model
// hands each sheet its closures, which hold the model weakly. A dialog's save reports a failure
// back, and the dialog stays open with it.
class AccountSheets {
public:
    virtual ~AccountSheets() = default;
    virtual std::shared_ptr<SheetContent> picker(std::function<void(const std::string&)> pick,
                                                 std::function<void()> cancel) = 0;
    virtual std::shared_ptr<SheetContent> gitDialog(std::shared_ptr<GitAccountDialogModel> dialog, SaveDraft save,
                                                    std::function<void()> cancel, std::shared_ptr<core::Workspace> workspace) = 0;
    virtual std::shared_ptr<SheetContent> serviceDialog(std::shared_ptr<ServiceAccountDialogModel> dialog, SaveDraft save,
                                                        std::function<void()> cancel,
                                                        std::shared_ptr<core::Workspace> workspace) = 0;
};

class AccountsModel : public std::enable_shared_from_this<AccountsModel> {
public:
    struct CheckResult {
        std::optional<bool> ok;
        std::string message;
        core::Clock::time_point at;
        friend bool operator==(const CheckResult&, const CheckResult&) = default;
    };
    using Check = std::function<core::AccountChecks::Result(const data::AccountRow&, const std::optional<core::AccountSecret>&)>;
    using Install = std::function<core::CliTools::InstallResult(const std::string& service, bool addToShellPath)>;
    // The folder the person chose, or nothing.
    using ChooseFolder = std::function<std::optional<std::string>(const std::string& title, const std::string& prompt)>;

    static std::shared_ptr<AccountsModel> make(const std::shared_ptr<AppState>& app, std::shared_ptr<core::Workspace> workspace,
                                               std::shared_ptr<core::AccountsService> service);

    Published<std::string> note;
    Published<bool> noteIsError{false};
    Published<int64_t> version{0};
    Published<std::set<std::string>> installedGitHosts;
    Published<std::vector<std::string>> gitHosts;
    Published<bool> busy{false};
    Published<std::map<data::Guid, CheckResult>> results;
    Published<std::map<data::Guid, std::string>> usage;
    Published<std::optional<std::string>> selection;
    Published<std::string> query;

    // Seams: the views' sheets, the folder panel, and (for tests) the check and the installer.
    static void setSheets(std::shared_ptr<AccountSheets> sheets);
    static std::shared_ptr<AccountSheets> sheets();
    ChooseFolder chooseFolder;
    Check check;
    Install installer;
    std::function<bool(const std::string& service)> hasLogo;   // none: the built-in table of marks

    core::Workspace& workspace() const { return *m_workspace; }
    const std::shared_ptr<core::Workspace>& sharedWorkspace() const { return m_workspace; }
    core::AccountsService& service() const { return *m_service; }

    core::ThisMacState thisMac() const;
    std::map<data::Guid, core::AccountCheckInfo> checkInfos() const;
    std::vector<core::AccountListGroup> groups() const;

    void refresh();
    std::optional<data::AccountRow> account(const std::optional<std::string>& key) const;
    bool canEdit(const data::AccountRow& account) const;
    // The unique alias the ssh files give the account.
    std::string aliasOf(const data::AccountRow& account) const;

    void pickType();
    void picked(const std::string& type);
    void editGit(const std::optional<data::AccountRow>& account);
    void editService(const std::string& service, const std::optional<data::AccountRow>& account);
    // The dialogs' save: nothing on success (the sheet closes), else the failure for the dialog.
    std::optional<std::string> save(const core::AccountDraft& draft);
    void closeSheet();

    void install(const data::AccountRow& account);
    void remove(const data::AccountRow& account);
    void test(const data::AccountRow& account);
    // Checks, one at a time, every login that may be checked and has no result yet. With a
    // `whileAlive`, the run stops before the next login once that object is gone (the page).
    void autoCheck(std::function<void()> done = {}, std::optional<std::weak_ptr<void>> whileAlive = std::nullopt);

    void openShell(const data::AccountRow& account);
    void useInRepository(const data::AccountRow& account);
    void setUpSsh();
    void removeSsh();
    void setUpGit();
    void removeGit();

private:
    AccountsModel(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace,
                  std::shared_ptr<core::AccountsService> service);
    void setNote(std::string text, bool isError);
    // The dialogs' save and cancel, holding the model weakly.
    SaveDraft saver();
    std::function<void()> closer();
    void setResult(const data::Guid& id, std::optional<CheckResult> result);
    void audit(const data::AccountRow& account, const char* via);
    // Runs `work` on the task pool and `then` with its result on the main queue.
    template <class Work, class Then> void background(Work work, Then then);
    void checkAfterSave(const data::AccountRow& saved, const core::AccountSecret& secret);
    void runCheckAfterSave(const data::AccountRow& saved, const core::AccountSecret& secret);
    // Asks, installs, then tests; false when the person declined.
    bool installTool(const data::AccountRow& account, const core::CliTools::Tool& tool);
    void runTest(const data::AccountRow& account);
    void autoCheckFrom(std::vector<data::AccountRow> accounts, size_t index, std::function<void()> done,
                       std::optional<std::weak_ptr<void>> whileAlive);

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<core::Workspace> m_workspace;
    std::shared_ptr<core::AccountsService> m_service;
};

template <class Work, class Then> void AccountsModel::background(Work work, Then then)
{
    platform::TaskPool::shared().post([self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
        auto result = work();
        platform::MainQueue::post([self, then = std::move(then), result = std::move(result)]() mutable { then(result); });
    });
}

} // namespace ostrel::app
