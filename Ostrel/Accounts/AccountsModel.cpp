#include "Ostrel/Accounts/AccountsModel.h"

#include "Ostrel/Accounts/BrandIcons.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Accounts/CheckDiagnosis.h"
#include "OstrelAppCore/Accounts/ServiceForm.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <mutex>

namespace ostrel::app {

namespace AccountChecks = core::AccountChecks;
namespace CheckDiagnosis = core::CheckDiagnosis;
using data::ServiceCatalog::isGit;

namespace {

std::mutex sheetsLock;   // guards currentSheets
std::shared_ptr<AccountSheets> currentSheets;

core::Clock::time_point now()
{
    return core::Clock::now();
}

} // namespace

void AccountsModel::setSheets(std::shared_ptr<AccountSheets> sheets)
{
    std::lock_guard guard(sheetsLock);
    currentSheets = std::move(sheets);
}

std::shared_ptr<AccountSheets> AccountsModel::sheets()
{
    std::lock_guard guard(sheetsLock);
    return currentSheets;
}

std::shared_ptr<AccountsModel> AccountsModel::make(const std::shared_ptr<AppState>& app, std::shared_ptr<core::Workspace> workspace,
                                                   std::shared_ptr<core::AccountsService> service)
{
    std::shared_ptr<AccountsModel> model(new AccountsModel(app, std::move(workspace), std::move(service)));
    const std::weak_ptr<AccountsModel> weak = model;
    // Both may call from any thread: they only queue a refresh, never run it in the caller's stack.
    auto queueRefresh = [weak] {
        platform::MainQueue::post([weak] {
            if (auto self = weak.lock())
                self->refresh();
        });
    };
    model->m_workspace->onChange(queueRefresh);
    model->m_service->changed = queueRefresh;
    return model;
}

AccountsModel::AccountsModel(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace,
                             std::shared_ptr<core::AccountsService> service)
    : m_app(std::move(app)), m_workspace(std::move(workspace)), m_service(std::move(service))
{
    check = [](const data::AccountRow& account, const std::optional<core::AccountSecret>& secret) {
        return AccountChecks::check(account, secret, nullptr, std::nullopt, std::chrono::seconds(40));
    };
    installer = [](const std::string& id, bool addToShellPath) {
        return core::CliTools::install(id, addToShellPath);
    };
}

void AccountsModel::setNote(std::string text, bool isError)
{
    noteIsError.set(isError);
    note.set(std::move(text));
}

void AccountsModel::setResult(const data::Guid& id, std::optional<CheckResult> result)
{
    auto all = results.get();
    if (result)
        all[id] = *result;
    else
        all.erase(id);
    results.set(std::move(all));
}

void AccountsModel::audit(const data::AccountRow& account, const char* via)
{
    m_workspace->audit("credential", "credential.use", account.label, data::JSONValue::obj({{"via", via}}));
}

core::ThisMacState AccountsModel::thisMac() const
{
    return {m_service->agentRunning(), int64_t(m_service->keyCount()), m_service->agentError, m_service->unsupportedKeys,
            m_service->sshFilesInstalled(), m_service->plannedAliases(), gitHosts.get(), installedGitHosts.get()};
}

std::map<data::Guid, core::AccountCheckInfo> AccountsModel::checkInfos() const
{
    std::map<data::Guid, core::AccountCheckInfo> infos;
    for (const auto& [id, result] : results.get())
        infos[id] = {result.ok, result.message, result.at};
    return infos;
}

std::vector<core::AccountListGroup> AccountsModel::groups() const
{
    (void)version.get();
    const core::AccountsLayout::HasLogo logos =
        hasLogo ? hasLogo : [](const std::string& service) { return BrandIcons::find(service) != nullptr; };
    return core::AccountsLayout::build(m_workspace->accounts(), thisMac(), checkInfos(), query.get(), logos);
}

void AccountsModel::refresh()
{
    version.set(version.get() + 1);
    const auto hosts = m_service->gitHosts();
    gitHosts.set(hosts);
    background([service = m_service, hosts] { return service->installedGitHosts(hosts); },
               [this](const std::set<std::string>& installed) {
                   if (installed != installedGitHosts.get())
                       installedGitHosts.set(installed);
               });
}

std::optional<data::AccountRow> AccountsModel::account(const std::optional<std::string>& key) const
{
    if (!key)
        return std::nullopt;
    for (const auto& row : m_workspace->accounts())
        if (row.id.description() == *key)
            return row;
    return std::nullopt;
}

bool AccountsModel::canEdit(const data::AccountRow& account) const
{
    data::Guid me;
    try {
        me = m_workspace->session().userId();
    } catch (const std::exception&) {
    }
    return core::AccountsLayout::canEdit(account, me, m_workspace->isAdmin());
}

std::string AccountsModel::aliasOf(const data::AccountRow& account) const
{
    return m_service->aliasOf(account);
}

void AccountsModel::pickType()
{
    const auto app = m_app.lock();
    const auto makers = sheets();
    if (!app || !makers)
        return;
    const std::weak_ptr<AccountsModel> weak = shared_from_this();
    auto pick = [weak](const std::string& type) {
        if (const auto self = weak.lock())
            self->picked(type);
    };
    auto cancel = [weak] {
        if (const auto self = weak.lock())
            self->closeSheet();
    };
    if (auto view = makers->picker(std::move(pick), std::move(cancel)))
        app->sheet.set(AppSheet(std::move(view)));
}

void AccountsModel::picked(const std::string& type)
{
    closeSheet();
    if (type == "git")
        editGit(std::nullopt);
    else
        editService(type, std::nullopt);
}

SaveDraft AccountsModel::saver()
{
    return [weak = weak_from_this()](const core::AccountDraft& draft) -> std::optional<std::string> {
        if (const auto self = weak.lock())
            return self->save(draft);
        return std::nullopt;
    };
}

std::function<void()> AccountsModel::closer()
{
    return [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->closeSheet();
    };
}

void AccountsModel::editGit(const std::optional<data::AccountRow>& account)
{
    if (account && !isGit(account->service)) {
        editService(account->service, account);
        return;
    }
    const auto secret = account ? m_workspace->accountSecret(*account) : std::nullopt;
    const bool canUse = account ? m_workspace->canUse(*account) : true;
    const auto app = m_app.lock();
    const auto makers = sheets();
    if (!app || !makers)
        return;
    auto dialog = std::make_shared<GitAccountDialogModel>(core::GitAccountForm(account, secret, canUse), m_workspace->isAdmin());
    if (auto view = makers->gitDialog(std::move(dialog), saver(), closer(), m_workspace))
        app->sheet.set(AppSheet(std::move(view)));
}

void AccountsModel::editService(const std::string& service, const std::optional<data::AccountRow>& account)
{
    const auto secret = account ? m_workspace->accountSecret(*account) : std::nullopt;
    const bool canUse = account ? m_workspace->canUse(*account) : true;
    const auto app = m_app.lock();
    const auto makers = sheets();
    if (!app || !makers)
        return;
    auto dialog = std::make_shared<ServiceAccountDialogModel>(core::ServiceAccountForm(service, account, secret, canUse),
                                                              m_workspace->isAdmin());
    if (auto view = makers->serviceDialog(std::move(dialog), saver(), closer(), m_workspace))
        app->sheet.set(AppSheet(std::move(view)));
}

void AccountsModel::closeSheet()
{
    if (auto app = m_app.lock())
        app->sheet.set(std::nullopt);
}

std::optional<std::string> AccountsModel::save(const core::AccountDraft& draft)
{
    std::optional<core::AccountSecret> before;
    if (draft.id)
        for (const auto& row : m_workspace->accounts())
            if (row.id == *draft.id)
                before = m_workspace->accountSecret(row);
    data::AccountRow saved;
    try {
        saved = m_workspace->saveAccount(draft);
    } catch (const std::exception& error) {
        // The dialog stays open with everything typed (a new private key included).
        return "Couldn't save: " + std::string(error.what());
    }
    closeSheet();
    setNote("", false);
    if (!draft.newSecret)
        return std::nullopt;
    const auto secret = m_workspace->accountSecret(saved);
    if (!secret || !AccountChecks::shouldCheckAfterSave(saved, secret, before))
        return std::nullopt;
    checkAfterSave(saved, *secret);
    return std::nullopt;
}

void AccountsModel::checkAfterSave(const data::AccountRow& saved, const core::AccountSecret& secret)
{
    // Posted, so a confirmation never opens inside the dialog's save call.
    platform::MainQueue::post([self = shared_from_this(), saved, secret] {
        if (const auto tool = AccountChecks::installableTool(saved)) {
            self->setNote("Saved. " + tool->cli + " isn't installed on this computer yet.", false);
            if (self->installTool(saved, *tool))
                return;
            if (!core::TokenCheck::hasWebCheck(saved.service)) {
                self->setNote("Saved. " + tool->cli + " isn't installed, so the login wasn't checked. Press Install "
                                  + tool->cli + " on its card when you want to.",
                              false);
                return;
            }
        }
        self->runCheckAfterSave(saved, secret);
    });
}

void AccountsModel::runCheckAfterSave(const data::AccountRow& saved, const core::AccountSecret& secret)
{
    setNote("Saved. Checking that it works\u2026", false);
    background([check = check, saved, secret] { return check(saved, secret); },
               [this, saved](const AccountChecks::Result& result) {
                   // A login with nothing to run was not checked: it gets no Works badge.
                   if (!result.unchecked && (result.ok || !CheckDiagnosis::isToolMissing(result.message)))
                       setResult(saved.id, CheckResult{result.ok, result.message, now()});
                   const auto line = AccountChecks::savedLine(result.ok, result.message);
                   setNote(line.text, line.isError);
                   if (result.ok && !result.unchecked)
                       audit(saved, "save check");
               });
}

} // namespace ostrel::app
