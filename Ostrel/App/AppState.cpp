#include "Ostrel/App/AppState.h"
#include "Ostrel/Audit/AuditPageModel.h"
#include "Ostrel/People/PeopleFeature.h"
#include "Ostrel/Team/TeamFeature.h"
#include "Ostrel/Team/TeamModel.h"

#include "Ostrel/Accounts/AccountsFeature.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "Ostrel/Control/ConnectCenter.h"
#include "Ostrel/Control/ConnectFeature.h"
#include "Ostrel/Control/ControlFeature.h"
#include "Ostrel/Control/ControlService.h"
#include "Ostrel/Completion/CompletionService.h"
#include "Ostrel/Completion/TerminalFeature.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Files/FilesFeature.h"
#include "Ostrel/Phone/PhoneFeature.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "Ostrel/Scanner/ScannerFeature.h"
#include "Ostrel/Snippets/SnippetsFeature.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/QuestionWindow.h"
#include "OstrelAppCore/Control/QuestionQueue.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/App/ShellFeatures.h"
#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/App/WorkspaceLaunch.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Demo/DemoContent.h"
#include "OstrelAppCore/Session/SessionVault.h"
#include "OstrelData/OrgRows.h"
#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Keychain.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Resources.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>
#include <unistd.h>

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {

fs::path executableFolder()
{
    std::error_code error;
    const auto exe = fs::read_symlink("/proc/self/exe", error);
    return error || exe.empty() ? fs::path("/") : exe.parent_path();
}

} // namespace

ConfigSearch ConfigSearch::standard()
{
    ConfigSearch search;
    search.resources = platform::Resources::folder();
    try {
        search.configFolder = platform::Paths::configHome() / "Ostrel";
    } catch (const std::exception&) {
    }
    if (const auto source = platform::Resources::sourceTree()) {
        const fs::path program = executableFolder();
        const auto [end, ignored] = std::mismatch(source->begin(), source->end(), program.begin(), program.end());
        if (end == source->end()) {
            search.starts.push_back({program, *source});
        } else {
            search.starts.push_back({program, program});
            search.starts.push_back({*source, *source});
        }
        std::error_code error;
        if (auto cwd = fs::current_path(error); !error)
            search.starts.push_back({cwd, cwd});
    }
    return search;
}

fs::path AppState::configPath(const ConfigSearch& search)
{
    const auto exists = [&](const fs::path& path) {
        if (search.exists)
            return search.exists(path);
        // Whatever is there: a FIFO or a folder of the name is refused with its sentence, not
        // passed over for a file further on.
        std::error_code error;
        return fs::exists(path, error);
    };
    if (search.resources && exists(*search.resources / "supabase.json"))
        return *search.resources / "supabase.json";
    if (search.configFolder && exists(*search.configFolder / "supabase.json"))
        return *search.configFolder / "supabase.json";
    for (const auto& start : search.starts) {
        fs::path folder = start.folder;
        for (int level = 0; level < 8; ++level) {
            // Another account could plant a file in such a folder, or a "config" folder in it.
            if (!platform::Files::isOwnOrSystemFolder(folder))
                break;
            const auto candidate = folder / "config" / "supabase.json";
            if (exists(candidate))
                return candidate;
            if (folder == start.top || !folder.has_relative_path())
                break;   // the top, or the root, which has no further ancestor
            folder = folder.parent_path();
        }
    }
    throw platform::FileError("There is no such file.");
}

std::string AppState::configProblem(const ConfigSearch& search, const std::optional<fs::path>& found,
                                    const std::string& reason)
{
    const std::string whatItIs = "the backend your team signs in to and shares its work through: its address and "
                                 "public key.";
    const std::string whereToGo = " The section \"Using it for real\" of Ostrel's README says how to set one up; "
                                  "to look around first, start Ostrel with ostrel --demo.";
    if (found)
        return "Ostrel couldn't read its settings file, " + found->string() + ": " + reason
            + " The file names " + whatItIs + whereToGo;
    std::vector<std::string> places;
    if (search.resources)
        places.push_back((*search.resources / "supabase.json").string());
    if (search.configFolder)
        places.push_back((*search.configFolder / "supabase.json").string());
    for (const auto& start : search.starts)
        places.push_back("config/supabase.json in " + start.folder.string()
                         + (start.top == start.folder ? std::string() : " or a folder above it up to " + start.top.string()));
    std::string list;
    for (size_t i = 0; i < places.size(); ++i)
        list += (i == 0 ? "" : i + 1 == places.size() ? " and " : ", ") + places[i];
    const std::string looked = places.empty() ? " It had no folder to look for it in."
                                              : " It looked for it at " + list + " and found none.";
    return "Ostrel needs its settings file, supabase.json, which names " + whatItIs + looked + whereToGo;
}

AppParts AppParts::standard()
{
    AppParts parts;
    parts.makeSession = [](data::SupabaseConfig config, std::optional<fs::path> folder, std::optional<Bytes> key) {
        return std::make_shared<core::AppSession>(std::move(config), nullptr, std::move(folder), std::move(key),
                                                  core::AppSession::openVaultFile);
    };
    parts.makeSignIn = [](AppState& app, std::function<void()> finished) -> std::shared_ptr<SignInFlow> {
        // The demo's made-up person has no account to sign in to: its sign-out starts a new
        // demo period instead.
        if (!app.session || app.isDemo())
            return nullptr;
        auto model = SignInModel::make(app.session, AppState::version());
        model->finished = std::move(finished);
        return model;
    };
    parts.makeWorkspace = [](AppState& app) { return std::make_shared<core::Workspace>(*app.session); };
    parts.makeConnections = [](AppState& app) {
        const auto workspace = app.workspace.get();
        auto connections = Connections::create(workspace ? std::make_shared<WorkspaceLaunch>(workspace) : nullptr);
        connections->liveTabConnection = [weak = app.weak_from_this()](const data::Guid& client) {
            const auto self = weak.lock();
            const auto list = self ? self->tabs.lock() : nullptr;
            return list ? list->sshConnection(client) : nullptr;
        };
        return connections;
    };
    parts.seedDemo = core::DemoContent::seed;
    parts.startDevicePoller = TeamFeature::startDevice;
    // A feature may look up only the services of those installed before it.
    parts.features = {{"settings", SettingsFeature::install},
                      {"terminal", TerminalFeature::install},
                      {"files", FilesFeature::install},
                      {"people", PeopleFeature::install},
                      {"assistant", AssistantFeature::install},
                      {"team", TeamFeature::install},
                      {"accounts", AccountsFeature::install},
                      {"control", ControlFeature::install},
                      {"phone", PhoneFeature::install},
                      {"connect", ConnectFeature::install},
                      {"snippets", SnippetsFeature::install}};
    return parts;
}

AppState::AppState(std::vector<std::string> arguments, AppParts parts)
    : questions(core::QuestionQueue::make(std::make_shared<QuestionWindow>())), m_arguments(std::move(arguments)),
      m_parts(std::move(parts))
{
}

AppState::~AppState()
{
    // The session holds files in the demo folder: let it go before the folder.
    session.reset();
    if (m_demoFolder) {
        if (platform::Paths::confinedRoot() == m_demoFolder)
            platform::Paths::confine(std::nullopt);
        std::error_code error;
        fs::remove_all(*m_demoFolder, error);
    }
}

std::shared_ptr<AppState> AppState::make(std::vector<std::string> arguments, AppParts parts, ConfigSearch search)
{
    std::shared_ptr<AppState> app(new AppState(std::move(arguments), std::move(parts)));
    app->start(search);
    return app;
}

std::function<void()> AppState::enterLater()
{
    return [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->enter();
    };
}

void AppState::start(const ConfigSearch& search)
{
    if (std::find(m_arguments.begin(), m_arguments.end(), "--demo") != m_arguments.end()) {
        startDemo();
        return;
    }
    data::SupabaseConfig config;
    std::optional<fs::path> found;
    try {
        found = configPath(search);
        config = data::SupabaseConfig::load(*found);
    } catch (const std::exception& error) {
        startupError.set(configProblem(search, found, error.what()));
        return;
    }
    if (m_parts.makeSession)
        session = m_parts.makeSession(std::move(config), std::nullopt, std::nullopt);
    if (!session)
        return;
    // This computer's key is fetched off the main thread first. A keyring that answers at once
    // is not seen; one that doesn't (a stuck daemon, its own unlock prompt up) leaves the window
    // showing the wait with the event loop turning, so the quit signals still end the run, and
    // the start goes on when the fetch ends (the keyring's own time limit bounds it).
    m_awaitingKey = true;
    const auto fetched = std::make_shared<std::promise<void>>();
    std::future<void> ready = fetched->get_future();
    platform::TaskPool::shared().post([held = session, fetched, weak = weak_from_this()] {
        try {
            held->store().remembersVaultKey();
        } catch (const std::exception&) {
            // The start's own reads meet the same and say so.
        }
        fetched->set_value();
        platform::MainQueue::post([weak] {
            if (const auto self = weak.lock())
                self->startWithKey();
        });
    });
    if (ready.wait_for(std::chrono::milliseconds(250)) == std::future_status::ready) {
        startWithKey();
        return;
    }
    waitingForKeyring.set(true);
}

void AppState::startWithKey()
{
    if (!std::exchange(m_awaitingKey, false))
        return;
    waitingForKeyring.set(false);
    // Said here, whatever part of the start reads the store first.
    if (session->store().keyProblem() != security::KeyProblem::none)
        tellKeyringRefused();
    else if (session->store().lostItsKey() && session->store().hasSession())
        tellKeyLost();
    else if (session->store().keptInFile())
        tellKeyInAFile();
    if (m_parts.startDevicePoller)
        m_parts.startDevicePoller(*this);
    if (m_parts.makeSignIn)
        signIn.set(m_parts.makeSignIn(*this, enterLater()));
}

std::string AppState::keyInAFileMessage()
{
    std::string folder;
    try {
        folder = " (" + platform::Keychain::keyFileFolder().string() + ")";
    } catch (const std::exception&) {
    }
    return "No keyring answers in this session, and this computer's key has only ever lived in a file that only you "
           "can read" + folder + ". Ostrel goes on using it and asks for your vault password at each start; at a start "
           "where your keyring runs, the key moves into it.";
}

void AppState::tellKeyInAFile()
{
    if (std::exchange(m_toldKeyring, true))
        return;
    platform::MainQueue::post([message = keyInAFileMessage()] { Prompts::notice(keyInAFileTitle, message); });
}

void AppState::tellKeyLost()
{
    if (std::exchange(m_toldKeyring, true))
        return;
    platform::MainQueue::post([] { Prompts::notice(keyLostTitle, keyLostMessage); });
}

void AppState::tellKeyringRefused()
{
    if (std::exchange(m_toldKeyring, true))
        return;
    const bool absent = session && session->store().keyProblem() == security::KeyProblem::keyringAbsent;
    // After the start: the window may not be there yet.
    platform::MainQueue::post([absent] {
        if (absent)
            Prompts::notice(keyringAbsentTitle, keyringAbsentMessage);
        else
            Prompts::notice(keyringTitle, keyringMessage);
    });
}

void AppState::startDemo()
{
    // A private folder of its own, made exclusively: an existing one (planted or left over)
    // is never reused. Every file of the run goes into it, and it goes with the run.
    const fs::path folder = fs::temp_directory_path() / ("ostrel-demo-" + platform::Text::asciiUppercased(data::Guid::random().description()));
    if (::mkdir(folder.c_str(), 0700) != 0) {
        startupError.set("Ostrel couldn't make the demo's folder: " + std::string(std::strerror(errno)));
        return;
    }
    m_demoFolder = folder;
    platform::Paths::confine(folder);
    // Random keys each run: nothing needs them fixed, and the folder goes with the run.
    const Bytes storeKey = platform::Crypto::randomBytes(32);
    if (m_parts.makeSession)
        session = m_parts.makeSession(data::SupabaseConfig(demoAddress, "demo-publishable-key"), folder, storeKey);
    if (session)
        startDemoPeriod();
}

void AppState::startDemoPeriod()
{
    const fs::path folder = *m_demoFolder;
    const Bytes userKey = platform::Crypto::randomBytes(32);
    data::Profile profile;
    profile.userId = data::Guid::random();
    profile.email = "demo@demo.invalid";
    profile.displayName = "Demo";
    data::Org org;
    org.id = data::Guid::random();
    org.name = "Demo organisation";
    org.createdBy = profile.userId;
    org.createdAt = data::Timestamp::now();

    // Signed in without a server, then a new, empty vault under the user key, made as a new
    // vault always is; a failure leaves the demo without one.
    session->signInLocally(profile, org, "owner", userKey);
    session->startNewVault(nullptr);
    session->beginRecoveryKey();
    try {
        session->commitNewVault();
    } catch (const std::exception&) {
    }
    enter();
    if (const auto open = workspace.get(); open && m_parts.seedDemo) {
        m_parts.seedDemo(*open);
        // The vault was new: every client in it now is one of the demo's made-up ones.
        if (connections)
            connections->madeUp = open->clients();
    }
}

TerminalHooks& AppState::terminal()
{
    if (!services.terminalHooks)
        services.terminalHooks = std::make_shared<TerminalHooks>();
    return *services.terminalHooks;
}

void AppState::enter()
{
    if (!session)
        return;
    const std::weak_ptr<AppState> weak = weak_from_this();
    std::shared_ptr<core::Workspace> made = m_parts.makeWorkspace ? m_parts.makeWorkspace(*this) : nullptr;
    if (made)
        made->changed = [weak] {
            if (auto self = weak.lock())
                self->vaultVersion.set(self->vaultVersion.get() + 1);
        };
    workspace.set(made);
    if (made)
        made->writeSessionAudit();
    connections = m_parts.makeConnections ? m_parts.makeConnections(*this) : nullptr;

    services = {};
    clientActions.clear();
    tabCreated.clear();
    signOutHooks.clear();
    // Nothing a caller asked during a period is answered after it.
    signOutHooks.push_back([open = questions] { open->refuseAll(); });
    for (const auto& feature : m_parts.features)
        feature.install(*this);
    ScannerFeature::install(*this);
    SerialFeature::install(*this);
    AuditPageModel::install(*this);
    if (m_parts.installBackground)
        m_parts.installBackground(*this);

    if (const auto center = settingsCenter()) {
        center->addHomeAction({"Import clients…", "From your SSH config, known hosts or PuTTY", [weak] {
                                   if (auto self = weak.lock(); self && self->m_parts.importClients)
                                       self->m_parts.importClients(*self);
                               }});
        center->addHomeAction({"Move hosts", "Take your hosts to another device, or bring them here, by file or QR code",
                               [weak] {
                                   if (auto self = weak.lock(); self && self->m_parts.moveHosts)
                                       self->m_parts.moveHosts(*self);
                               }});
    }
    auto& actions = terminal().tabActions;
    actions.emplace_back("Appearance…", [weak](TabItem& tab) {
        auto self = weak.lock();
        if (!self || !self->m_parts.tabAppearanceSheet)
            return;
        if (auto content = self->m_parts.tabAppearanceSheet(*self, tab))
            self->sheet.set(AppSheet(std::move(content)));
    });
    actions.emplace_back(
        "Tunnels…",
        [weak](TabItem& tab) {
            auto self = weak.lock();
            const auto client = tab.client();
            if (self && client && self->m_parts.showTunnels)
                self->m_parts.showTunnels(*self, *client);
        },
        [](const TabItem& tab) {
            const auto client = tab.client();
            return client && client->protocol == "ssh";
        });
    page.set(Page::Home);
    signedIn.set(true);
}

void AppState::lock()
{
    if (auto model = tabs.lock())
        model->closeAll();
    if (session)
        signOut();
}

void AppState::signOut()
{
    if (!session)
        return;
    platform::MainQueue::post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->endSignedInPeriod();
    });
}

bool AppState::saveVault()
{
    // Changes must not be lost without a word: the person hears of a failed save and may try
    // again, or choose to go on without them.
    const auto open = session ? session->vault() : nullptr;
    while (open) {
        try {
            open->flush();
            return true;
        } catch (const std::exception& error) {
            if (!Prompts::confirm("Ostrel couldn't save your vault",
                                  std::string(error.what()) +
                                      "\n\nTry again? Cancel goes on without the changes that weren't saved.",
                                  "Try Again", Destructive::No))
                return false;
        }
    }
    return true;
}

void AppState::endSignedInPeriod()
{
    if (!session)
        return;
    const auto hooks = std::move(signOutHooks);
    signOutHooks.clear();
    for (const auto& hook : hooks)
        hook();
    if (connections)
        connections->closeAll();
    connections.reset();
    clientDialog.set(nullptr);   // a dialog of the period that ends closes with it
    workspace.set(nullptr);
    const bool saved = saveVault();
    try {
        session->signOut(saved ? core::UnsavedChanges::Keep : core::UnsavedChanges::Discard);
    } catch (const std::exception&) {
        // A change made after the save just written could not be written either; the person
        // is leaving, as they asked.
        session->signOut(core::UnsavedChanges::Discard);
    }
    signIn.set(m_parts.makeSignIn ? m_parts.makeSignIn(*this, enterLater()) : nullptr);
    signedIn.set(false);
    // The demo's made-up person has nothing to sign in with: a new demo period begins, over
    // a new vault, instead of a sign-in screen that could never be left.
    if (isDemo() && !signIn.get())
        platform::MainQueue::post([weak = weak_from_this()] {
            if (auto self = weak.lock(); self && !self->signedIn.get() && self->session)
                self->startDemoPeriod();
        });
}

void AppState::connect(const data::ClientRow& client)
{
    const auto list = tabs.lock();
    if (!connections || !list)
        return;
    page.set(std::nullopt);
    list->open(client);
}

void AppState::newClient()
{
    if (const auto open = workspace.get())
        clientDialog.set(std::make_shared<ClientDialogModel>(*open, std::nullopt, std::nullopt));
}

void AppState::duplicate(const data::ClientRow& client)
{
    const auto open = workspace.get();
    if (!open)
        return;
    auto copy = client;
    copy.name += " copy";
    clientDialog.set(std::make_shared<ClientDialogModel>(*open, std::nullopt, std::move(copy)));
}

void AppState::edit(const data::ClientRow& client)
{
    if (const auto open = workspace.get())
        clientDialog.set(std::make_shared<ClientDialogModel>(*open, client, std::nullopt));
}

void AppState::save(const core::ClientDraft& draft)
{
    if (const auto open = workspace.get()) {
        try {
            open->saveClient(draft);
        } catch (const std::exception& failure) {
            if (const auto dialog = clientDialog.get())
                dialog->error.set("Couldn't save: " + std::string(failure.what()));
            return;
        }
    }
    clientDialog.set(nullptr);
}

void AppState::deleteClient(const data::ClientRow& client)
{
    // Asked even without an open vault, as the client's menu offers it.
    if (!Prompts::confirm("Delete " + client.name + "?",
                          "The client and its saved password or key are removed from your vault. This can't be undone.",
                          "Delete", Destructive::Yes))
        return;
    const auto open = workspace.get();
    if (!open)
        return;
    try {
        open->deleteClient(client);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't delete it", error);
    }
}

void AppState::addFolder()
{
    const auto name = Prompts::text("New folder", "Folder name", "Create", "");
    const auto open = workspace.get();
    if (!name || !open)
        return;
    try {
        open->addFolder(*name, std::nullopt);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't make the folder", error);
    }
}

std::string AppState::site() const
{
    return session ? session->config().site : std::string(data::SupabaseConfig::defaultSite);
}

std::string AppState::version()
{
    return OSTREL_VERSION;
}

std::optional<std::string> AppState::buildFrom(const std::string& version, const std::optional<std::string>& packageVersion)
{
    const std::string prefix = version + ".";
    if (!packageVersion || packageVersion->rfind(prefix, 0) != 0)
        return std::nullopt;
    return packageVersion->substr(prefix.size());
}

std::optional<std::string> AppState::build()
{
#ifdef OSTREL_PACKAGE_VERSION
    return buildFrom(version(), std::string(OSTREL_PACKAGE_VERSION));
#else
    return std::nullopt;
#endif
}

} // namespace ostrel::app
