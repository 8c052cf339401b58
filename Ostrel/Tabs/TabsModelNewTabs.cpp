// The half of the tab model that makes tabs: the session recipe of each kind of tab, the
// callbacks every new tab and pane gets, and the per-tab commands duplicate, split, rename,
// record and log.

#include "Ostrel/Tabs/TabsModel.h"

#include "OstrelAppCore/Workspace/AuditDetail.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Terminal/ShellIntegration.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelSessions/Local/LocalShellSession.h"

extern char** environ;

namespace ostrel::app {

namespace {

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
}

// No quoting is understood: words are what lies between spaces.
std::vector<std::string> spaceWords(const std::string& text)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(' ', start), text.size());
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

void mergeInto(std::map<std::string, std::string>& into, const std::map<std::string, std::string>& from)
{
    for (const auto& [key, value] : from)
        into[key] = value;
}

std::shared_ptr<SessionTab> rootOf(const std::shared_ptr<SessionTab>& tab)
{
    auto owner = tab->owner.lock();
    return owner ? owner : tab;
}

} // namespace

sessions::LocalShellOptions LocalRecipe::options(int64_t columns, int64_t rows,
                                                 const std::map<std::string, std::string>& current) const
{
    sessions::LocalShellOptions options;
    if (asAdministrator) {
        options.executable = "/usr/bin/sudo";
        options.arguments = {"-s"};
        options.loginShell = false;
        options.environment = {{"SHELL", profile.executable}};
    } else {
        options = profile.options(columns, rows, std::nullopt);
        options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
        if (integrate)
            if (auto hook = core::ShellIntegration::localEnvironment(profile.id, current)) {
                // A fenced zsh reads its hook where Ostrel keeps it, and may not change it.
                if (const auto folder = hook->find("ZDOTDIR"); fence && folder != hook->end())
                    options.fenceOpenings.push_back({folder->second, true});
                mergeInto(options.environment, *hook);
            }
    }
    if (environment)
        mergeInto(options.environment, *environment);
    options.columns = columns;
    options.rows = rows;
    if (fence) {
        options.fence = sessions::ShellFence::Sandbox;
        options.fenceOpenings.insert(options.fenceOpenings.end(), fence->openings.begin(), fence->openings.end());
    }
    return options;
}

std::shared_ptr<SessionTab> TabsModel::makeTab(std::string name, const std::optional<data::ClientRow>& client,
                                               SessionTab::SessionMaker maker)
{
    std::optional<data::Guid> clientId;
    std::optional<std::string> color;
    std::optional<std::string> startup;
    if (client) {
        clientId = client->id;
        color = client->color;
        startup = client->settings().startupCommand;
    }
    auto tab = SessionTab::create(std::move(name), clientId, color, startup, std::move(maker),
                                  makeView ? makeView() : nullptr);
    tab->client = client;
    return tab;
}

std::shared_ptr<SessionTab> TabsModel::makeLocal(const sessions::LocalShellProfile& profile, const std::string& name,
                                                 std::vector<std::string> extraArguments,
                                                 std::optional<std::map<std::string, std::string>> environment,
                                                 const std::optional<data::ClientRow>& client,
                                                 AsAdministrator asAdministrator,
                                                 std::optional<AiFence> fence)
{
    LocalRecipe recipe{asAdministrator == AsAdministrator::Yes, profile, std::move(extraArguments),
                       client ? client->settings().shellIntegration : true, std::move(environment), std::move(fence)};
    // The tab's token is known once the tab is; the shell starts only after that.
    const auto token = std::make_shared<std::string>();
    auto tab = makeTab(name, client, [recipe, token, weak = weak_from_this()](int64_t columns, int64_t rows)
                           -> std::shared_ptr<sessions::TerminalSession> {
        // The hook prints the tab's token in its marks ($OSTREL_MARK), so the tab tells them
        // from the same sequences in output.
        LocalRecipe marked = recipe;
        if (marked.integrate && !marked.asAdministrator) {
            auto variables = marked.environment.value_or(std::map<std::string, std::string>{});
            variables["OSTREL_MARK"] = *token;
            marked.environment = std::move(variables);
        }
        const auto options = marked.options(columns, rows, processEnvironment());
        const auto self = weak.lock();
        auto session = self && self->startLocal ? self->startLocal(options)
                                                : std::make_shared<sessions::LocalShellSession>(options);
        if (const auto shell = std::dynamic_pointer_cast<sessions::LocalShellSession>(session))
            shell->fenced = recipe.fence ? recipe.fence->noted : nullptr;
        return session;
    });
    *token = tab->emulator->markToken();
    tab->shellKind = core::AuditDetail::shellKind(profile.executable);
    tab->shellProgram = profile.executable;   // `sudo -s` starts it too, as $SHELL
    if (recipe.asAdministrator)
        tab->banner.set(std::string(administratorBanner));
    adopt(tab);
    return tab;
}

std::shared_ptr<SessionTab> TabsModel::make(const data::ClientRow& client, const std::shared_ptr<TabLauncher>& launcher,
                                            const core::AiActor* by, std::optional<AiFence> fence)
{
    const auto options = client.settings();
    if (client.protocol == "local") {
        // An AI tool never gets a shell of this computer outside its fence.
        if (by && !fence)
            throw sessions::SessionError("A shell an AI tool opens on this computer must be fenced.");
        auto profile = options.localProfile ? profileNamed(*options.localProfile) : std::nullopt;
        if (!profile)
            profile = m_shells.empty() ? sessions::LocalShells::defaultProfile() : m_shells.front();
        auto environment = core::SessionEnv::take(options.envKey);
        return makeLocal(*profile, client.name, spaceWords(options.localArgs.value_or("")), std::move(environment),
                         client, AsAdministrator::No, std::move(fence));
    }
    std::weak_ptr<TabLauncher> weakLauncher = launcher;
    // Kept for every connect of the tab, a reconnect included.
    const std::optional<core::AiActor> cause = by ? std::optional(*by) : std::nullopt;
    auto tab = makeTab(client.name, client, [weakLauncher, client, cause](int64_t columns, int64_t rows) {
        auto held = weakLauncher.lock();
        if (!held)
            throw sessions::SessionError("Sign in again to connect.");
        return held->terminal(client, columns, rows, cause ? &*cause : nullptr);
    });
    tab->onConnected = [weakLauncher, client] {
        if (auto held = weakLauncher.lock())
            held->connected(client);
    };
    tab->remoteShell = [weakLauncher](const std::shared_ptr<sessions::TerminalSession>& session) {
        auto held = weakLauncher.lock();
        return held ? held->remoteShell(session) : nullptr;
    };
    tab->freshClient = [weakLauncher, id = client.id]() -> std::optional<data::ClientRow> {
        auto held = weakLauncher.lock();
        return held ? held->freshClient(id) : std::nullopt;
    };
    tab->explain = [weakLauncher](const std::exception& error) {
        auto held = weakLauncher.lock();
        return held ? held->failureText(error) : std::string(error.what());
    };
    adopt(tab);
    return tab;
}

void TabsModel::adopt(const std::shared_ptr<SessionTab>& tab)
{
    std::weak_ptr<TabsModel> weakModel = weak_from_this();
    std::weak_ptr<SessionTab> weakTab = tab;
    auto workspace = [weakModel]() -> std::shared_ptr<TabsRoot> {
        auto model = weakModel.lock();
        auto root = model ? model->app.lock() : nullptr;
        return root && root->hasVault() ? root : nullptr;
    };

    tab->isFront = [weakModel, weakTab] {
        auto model = weakModel.lock();
        auto self = weakTab.lock();
        if (!model || !self)
            return false;
        auto root = model->app.lock();
        return model->selected().get() == self->id && (!root || !root->showsPage());
    };
    tab->typed.push_back([weakModel, weakTab](const std::string& text) {
        auto model = weakModel.lock();
        auto self = weakTab.lock();
        if (model && self)
            model->broadcast(*self, text);
    });
    tab->commandRun.push_back([workspace, weakTab](const std::string& command) {
        auto root = workspace();
        auto self = weakTab.lock();
        if (root && self)
            root->addHistory(self->clientId, command);
    });
    tab->onAudit = [workspace, weakTab](const std::string& event, const data::JSONValue& detail) {
        auto root = workspace();
        auto self = weakTab.lock();
        if (root && self)
            root->audit("session", event, self->name, detail);
    };
    tab->sudoActive = [workspace, weakTab] {
        auto root = workspace();
        auto self = weakTab.lock();
        if (!root || !self || !self->clientId)
            return false;
        const auto client = root->savedClient(*self->clientId);
        return client && client->protocol == "ssh" &&
               core::ControlElevation::state(client->settings(), data::Timestamp::now()) ==
                   core::ControlElevation::State::Active;
    };
    // The in-app assistant may type into a tab whose client lets it in, and AI tools may open
    // sessions on any saved client while they are on. A fake prompt an AI tool planted outlives
    // the switch: a client AI tools may elevate on, or one an AI tool has had since the sign-in,
    // is asked about whatever the switch says now.
    tab->sudoAsksFirst = [workspace, weakTab] {
        auto root = workspace();
        auto self = weakTab.lock();
        if (!root || !self || !self->clientId)
            return true;
        const auto client = root->savedClient(*self->clientId);
        return !client || client->aiAllowed || root->aiToolsOn()
            || core::ControlElevation::state(client->settings(), data::Timestamp::now()) != core::ControlElevation::State::Off
            || root->aiHadSessionOn(client->id);
    };
    tab->sudoSecret = [workspace, weakTab]() -> std::optional<std::string> {
        auto root = workspace();
        auto self = weakTab.lock();
        if (!root || !self || !self->clientId)
            return std::nullopt;
        return root->storedPassword(*self->clientId);
    };
    tab->fileStopped = [weakModel](const std::string& sentence) {
        if (auto model = weakModel.lock())
            model->tell(sentence);
    };
    tab->explainRequested = [weakModel, weakTab](const std::string& command, int64_t code) {
        auto model = weakModel.lock();
        auto self = weakTab.lock();
        auto root = model ? model->app.lock() : nullptr;
        if (root && self && root->hasExplainHook())
            root->explainFailure(*self, command, code);
    };

    if (auto root = app.lock()) {
        root->applyAppearance(*tab);
        root->tabCreated(*tab);
    }
}

std::optional<sessions::LocalShellProfile> TabsModel::profileNamed(const std::string& name) const
{
    for (const auto& profile : m_shells)
        if (profile.name == name)
            return profile;
    return std::nullopt;
}

void TabsModel::newLocalTab(const std::optional<sessions::LocalShellProfile>& profile, AsAdministrator asAdministrator)
{
    auto chosen = profile;
    if (!chosen && !m_shells.empty())
        chosen = m_shells.front();
    if (!chosen)
        return;
    const auto name = chosen->name + (asAdministrator == AsAdministrator::Yes ? " (administrator)" : "");
    add(makeLocal(*chosen, name, {}, std::nullopt, std::nullopt, asAdministrator));
}

void TabsModel::openShellWithLogin(const std::string& title, const std::map<std::string, std::string>& environment)
{
    if (m_shells.empty())
        return;
    const auto& profile = m_shells.front();
    add(makeLocal(profile, profile.name + " · " + title, {}, environment, std::nullopt, AsAdministrator::No));
}

void TabsModel::duplicate(const std::shared_ptr<SessionTab>& tab)
{
    auto root = app.lock();
    auto launcher = root ? root->connections() : nullptr;
    if (tab->client && launcher) {
        add(make(*tab->client, launcher));
        return;
    }
    if (auto profile = profileNamed(tab->name))
        newLocalTab(profile, AsAdministrator::No);
    else
        newLocalTab(std::nullopt, AsAdministrator::No);
}

void TabsModel::split(const std::shared_ptr<SessionTab>& tab)
{
    auto root = rootOf(tab);
    auto state = app.lock();
    auto launcher = state ? state->connections() : nullptr;
    std::shared_ptr<SessionTab> pane;
    if (root->client && launcher) {
        pane = make(*root->client, launcher);
    } else {
        auto profile = profileNamed(root->name);
        if (!profile)
            profile = m_shells.empty() ? sessions::LocalShells::defaultProfile() : m_shells.front();
        pane = makeLocal(*profile, profile->name, {}, std::nullopt, std::nullopt, AsAdministrator::No);
    }
    pane->owner = root;
    auto panes = root->splits.get();
    panes.push_back(pane);
    root->activeSplit = pane;
    root->splits.set(std::move(panes));
    pane->connect();
    // After the views have placed the pane.
    platform::MainQueue::post([weakPane = std::weak_ptr<SessionTab>(pane)] {
        if (auto placed = weakPane.lock())
            placed->view().focus();
    });
}

void TabsModel::rename(const std::shared_ptr<SessionTab>& tab)
{
    if (!present)
        return;
    Alert alert;
    alert.messageText = "Rename tab";
    alert.informativeText = "Leave it empty to go back to the name the shell sets.";
    alert.buttons = {"Rename", "Cancel"};
    alert.fields = {AlertField{"", tab->customTitle.get().value_or(tab->title.get())}};
    const auto answer = present(alert);
    if (answer.button != size_t{0} || answer.texts.empty())
        return;
    const std::string& text = answer.texts.front();
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        tab->customTitle.set(std::nullopt);
        return;
    }
    tab->customTitle.set(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

void TabsModel::tell(const std::string& text) const
{
    if (!present)
        return;
    Alert alert;
    alert.messageText = "Ostrel";
    alert.informativeText = text;
    alert.buttons = {"OK"};
    present(alert);
}

void TabsModel::toggleRecording(const std::shared_ptr<SessionTab>& tab)
{
    auto root = rootOf(tab);
    auto target = root->activeSplit.lock();
    if (!target)
        target = root;
    const bool was = target->isRecording.get();
    const auto path = target->toggleRecording();
    if (!path)
        tell("The recording file couldn't be created.");
    else if (!was)
        tell("Recording this tab to:\n\n" + *path);
    else
        tell("Recording saved:\n\n" + *path + "\n\nPlay it with any asciinema player.");
}

void TabsModel::toggleLog(const std::shared_ptr<SessionTab>& tab)
{
    auto root = rootOf(tab);
    auto target = root->activeSplit.lock();
    if (!target)
        target = root;
    const bool was = target->isLogging.get();
    const auto path = target->toggleLog();
    if (!path)
        tell("The log file couldn't be created.");
    else if (!was)
        tell("Everything this tab prints is now saved to:\n\n" + *path);
    else
        tell("Logging stopped.\n\n" + *path);
}

} // namespace ostrel::app
