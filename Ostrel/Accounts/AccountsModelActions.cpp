// The accounts page's operations on logins (install, delete, test, automatic checks) and on
// this computer (a shell with a login, a repository's author, the ssh and git set-up).

#include "Ostrel/Accounts/AccountsModel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Accounts/CheckDiagnosis.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"

namespace ostrel::app {

namespace AccountChecks = core::AccountChecks;
namespace CheckDiagnosis = core::CheckDiagnosis;
using data::ServiceCatalog::isGit;

namespace {

core::Clock::time_point now()
{
    return core::Clock::now();
}

// The tools folder as the person reads it, the home written as ~.
std::string toolsFolderText()
{
    const std::string folder = core::CliTools::root().string();
    const std::string home = platform::Paths::home().string();
    if (!home.empty() && folder.rfind(home + "/", 0) == 0)
        return "~" + folder.substr(home.size());
    return folder;
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? separator : "") + parts[i];
    return out;
}

} // namespace

bool AccountsModel::installTool(const data::AccountRow& account, const core::CliTools::Tool& tool)
{
    using namespace core::CliTools;
    const std::string folder = toolsFolderText();
    std::string what;
    if (const auto* brew = std::get_if<Brew>(&tool.way))
        what = "run Homebrew for you (brew install " + std::string(brew->cask ? "--cask " : "") + tool.source
            + "). This needs Homebrew, and the vendor's installer may ask for your password";
    else if (std::holds_alternative<Release>(tool.way))
        what = "download " + tool.cli + " from the release of " + tool.source + " that Ostrel has checked"
            + (tool.pin ? " (" + tool.pin->tag + ")" : std::string()) + " into Ostrel's own folder (" + folder + ")";
    else if (std::holds_alternative<Npm>(tool.way))
        what = "install the npm package \"" + tool.source + "\" into Ostrel's own folder (" + folder
            + "). This needs Node.js on this computer";
    else
        what = "install the Python package \"" + tool.source + "\" into its own environment in Ostrel's folder (" + folder
            + "). This needs Python on this computer";
    const std::string message = "Ostrel will " + what
        + ".\n\nNothing else on this computer changes, and shells opened with this login find the tool automatically.";
    const std::string title = "Install " + tool.cli;
    bool addToPath = false;
    if (std::holds_alternative<Brew>(tool.way)) {
        if (!Prompts::confirm(title, message, "Install", Destructive::No))
            return false;
    } else {
        const auto answer = Prompts::confirm(title, message, "Install",
                                             "Also add it to my shell's PATH, so any terminal can run " + tool.cli);
        if (!answer.yes)
            return false;
        addToPath = answer.option;
    }
    setNote("Installing " + tool.cli + "\u2026 this can take a minute.", false);
    busy.set(true);
    setResult(account.id, std::nullopt);
    background([installer = installer, service = account.service, addToPath] { return installer(service, addToPath); },
               [this, account](const core::CliTools::InstallResult& result) {
                   busy.set(false);
                   setNote(result.message, !result.ok);
                   version.set(version.get() + 1);
                   if (result.ok) {
                       busy.set(true);
                       runTest(account);
                   }
               });
    return true;
}

void AccountsModel::install(const data::AccountRow& account)
{
    if (const auto tool = AccountChecks::installableTool(account))
        installTool(account, *tool);
}

void AccountsModel::remove(const data::AccountRow& account)
{
    if (!Prompts::confirm("Delete account",
                          "Delete \"" + account.label + "\" and its saved key and token? Anything using it stops working.",
                          "Delete", Destructive::Yes))
        return;
    try {
        m_workspace->deleteAccount(account);
        setNote("", false);
    } catch (const std::exception& error) {
        setNote("Couldn't delete: " + std::string(error.what()), true);
    }
}

void AccountsModel::test(const data::AccountRow& account)
{
    if (!AccountChecks::hasCheck(account)) {
        std::string text = data::ServiceCatalog::nameOf(account.service)
            + " has no way to check a login from here, so there is no Works badge. Use Open shell with it";
        if (const auto* kind = data::ServiceCatalog::find(account.service))
            text += " and try " + kind->cli;
        setNote(text + "; the login is set there.", false);
        return;
    }
    setNote("Checking " + account.label + "\u2026", false);
    busy.set(true);
    setResult(account.id, CheckResult{std::nullopt, "Checking\u2026", now()});
    runTest(account);
}

void AccountsModel::runTest(const data::AccountRow& account)
{
    const auto secret = m_workspace->accountSecret(account);
    background([check = check, account, secret] { return check(account, secret); },
               [this, account](const AccountChecks::Result& result) {
                   busy.set(false);
                   if (result.unchecked)
                       setResult(account.id, std::nullopt);   // nothing ran: no Works badge
                   else
                       setResult(account.id, CheckResult{result.ok, result.message, now()});
                   setNote(CheckDiagnosis::oneLine(result.message), !result.ok);
                   if (result.ok && !result.unchecked)
                       audit(account, "test");
               });
}

void AccountsModel::autoCheck(std::function<void()> done, std::optional<std::weak_ptr<void>> whileAlive)
{
    // The demo's made-up logins are never checked.
    if (m_workspace->session().config().url.find("demo.invalid") != std::string::npos) {
        if (done)
            done();
        return;
    }
    autoCheckFrom(m_workspace->accounts(), 0, std::move(done), std::move(whileAlive));
}

void AccountsModel::autoCheckFrom(std::vector<data::AccountRow> accounts, size_t index, std::function<void()> done,
                                  std::optional<std::weak_ptr<void>> whileAlive)
{
    for (; index < accounts.size(); ++index) {
        if (whileAlive && whileAlive->expired())
            break;
        const auto& account = accounts[index];
        if (results.get().count(account.id) || !m_workspace->canUse(account) || account.service == "other"
            || !AccountChecks::hasCheck(account))
            continue;
        const auto secret = m_workspace->accountSecret(account);
        if (isGit(account.service) && !(secret && secret->token))
            continue;
        setResult(account.id, CheckResult{std::nullopt, "Checking\u2026", now()});
        // One at a time: the next account is looked at once this check has come back.
        background([check = check, account, secret] { return check(account, secret); },
                   [this, accounts = std::move(accounts), index, done = std::move(done),
                    whileAlive = std::move(whileAlive)](const AccountChecks::Result& result) mutable {
                       const auto& checked = accounts[index];
                       if (result.unchecked || (!result.ok && CheckDiagnosis::isToolMissing(result.message)))
                           setResult(checked.id, std::nullopt);
                       else
                           setResult(checked.id, CheckResult{result.ok, result.message, now()});
                       autoCheckFrom(std::move(accounts), index + 1, std::move(done), std::move(whileAlive));
                   });
        return;
    }
    if (done)
        done();
}

void AccountsModel::openShell(const data::AccountRow& account)
{
    const auto env = AccountChecks::environment(account, m_workspace->accountSecret(account));
    const auto app = m_app.lock();
    const auto tabs = app ? app->tabs.lock() : nullptr;
    if (env.empty() || !tabs) {
        setNote("This login has no values to put in a shell.", true);
        return;
    }
    audit(account, "shell");
    tabs->openShellWithLogin(account.label, env);
    setNote("Opened a shell on this computer with " + account.label + "'s login. The values exist only in that shell.", false);
    app->page.set(std::nullopt);
}

void AccountsModel::useInRepository(const data::AccountRow& account)
{
    if (account.gitName.empty() && account.email.empty()) {
        setNote("This account has no commit name or email. Edit it to add them first.", true);
        return;
    }
    const auto folder = chooseFolder ? chooseFolder("Choose the repository to use " + account.label + " in", "Use here")
                                     : std::nullopt;
    if (!folder)
        return;
    background([service = m_service, account, folder = *folder] { return service->useInRepository(account, folder); },
               [this](const core::AccountsService::GitResult& result) { setNote(result.output, !result.ok); });
}

void AccountsModel::setUpSsh()
{
    const auto aliases = m_service->plannedAliases();
    if (aliases.empty())
        return;
    const std::string message =
        "Ostrel will:\n\n\u2022 write its own folder  ~/.ssh/ostrel  with one public key file per account and a config file\n"
        "\u2022 add this one line at the top of your ~/.ssh/config  (a backup copy is kept next to it):\n"
        "      Include ostrel/config\n\nAliases: "
        + joined(aliases, ", ") + "\n\nNothing else in your ssh setup changes. You can remove it again from this page.";
    if (!Prompts::confirm("Set up SSH on this computer", message, "Set up", Destructive::No))
        return;
    try {
        m_service->installSshFiles();
        setNote("SSH is set up. Use a remote such as  git@" + aliases.front() + ":owner/repo.git  and keep Ostrel running.",
                false);
    } catch (const std::exception& error) {
        setNote(error.what(), true);
    }
    refresh();
}

void AccountsModel::removeSsh()
{
    if (!Prompts::confirm("Remove SSH setup",
                          "Ostrel removes its Include line from ~/.ssh/config and deletes ~/.ssh/ostrel. Remotes that use an "
                          "alias stop working until you change them.",
                          "Remove", Destructive::Yes))
        return;
    try {
        m_service->removeSshFiles();
        setNote("Removed.", false);
    } catch (const std::exception& error) {
        setNote(error.what(), true);
    }
    refresh();
}

void AccountsModel::setUpGit()
{
    const auto hosts = gitHosts.get();
    std::vector<std::string> lines;
    try {
        for (const auto& host : hosts)
            for (const auto& command : m_service->gitInstallCommands(host))
                lines.push_back("    " + command);
    } catch (const std::exception& error) {
        setNote(error.what(), true);
        return;
    }
    const std::string message =
        "Ostrel will run these git commands (they change your global git settings, for these hosts only):\n\n" + joined(lines, "\n")
        + "\n\nThe empty first line stops other helpers, such as a desktop keyring helper, from answering for these hosts. "
          "While Ostrel isn't running, git will ask for a password as usual.";
    if (!Prompts::confirm("Set up git over HTTPS", message, "Set up", Destructive::No))
        return;
    busy.set(true);
    background(
        [service = m_service, hosts]() -> std::optional<std::string> {
            for (const auto& host : hosts)
                if (auto error = service->installGit(host))
                    return error;
            return std::nullopt;
        },
        [this, hosts](const std::optional<std::string>& error) {
            if (error)
                setNote("Git said: " + *error, true);
            else
                setNote("Git is set up for " + joined(hosts, ", ") + ".", false);
            busy.set(false);
            refresh();
        });
}

void AccountsModel::removeGit()
{
    const auto hosts = gitHosts.get();
    busy.set(true);
    background(
        [service = m_service, hosts] {
            for (const auto& host : hosts)
                service->removeGit(host);
            // git may have refused (a locked config): only what git now reports counts.
            return service->installedGitHosts(hosts);
        },
        [this](const std::set<std::string>& left) {
            busy.set(false);
            if (left.empty())
                setNote("Git no longer asks Ostrel for these hosts.", false);
            else
                setNote("Git still asks Ostrel for " + joined({left.begin(), left.end()}, ", ")
                            + ": git couldn't change its settings. Try again, or remove the lines with git config.",
                        true);
            refresh();
        });
}

} // namespace ostrel::app
