#pragma once
// The application's root state and composition root: what the main window shows (a start-up
// problem, the sign-in, or the main view with its page and sheet), the objects of the
// signed-in period, its typed services and the lists features fill, and the shared
// operations lock, sign-out and the self-contained demo start. Main thread only.
//
// Made with make(), which reads the backend's configuration or starts the demo. Every callback
// handed to another object holds the root state weakly.

#include "Ostrel/App/Actions.h"
#include "Ostrel/Home/Page.h"
#include "Ostrel/UI/Published.h"
#include "Ostrel/Tabs/TabSeams.h"
#include "Ostrel/App/TerminalHooks.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/SupabaseConfig.h"
#include "OstrelPlatform/Bytes.h"
#include "OstrelTerminal/TerminalAppearance.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
class AccountsService;
class QuestionQueue;
class ClaudeHookHandler;
class PhoneControlService;
}

namespace ostrel::app {

class AccountsModel;
class AppState;
class PhoneUI;
class AssistantCenter;
class ClientDialogModel;
class CompletionService;
class ConnectCenter;
class Connections;
class ControlService;
class FilesService;
class LiveUpdates;
class TabsModel;
class PeopleModel;
class SettingsCenter;
class TeamModel;
class TransferService;

// The objects the features install at sign-in, each in a member of its own type, so a lookup
// cannot take one service for another. An empty member is a feature not installed (or not in
// this period); the signed-in period's end empties them all.
struct AppServices {
    std::shared_ptr<SettingsCenter> settings;
    std::shared_ptr<TerminalHooks> terminalHooks;
    std::shared_ptr<CompletionService> completion;
    std::shared_ptr<FilesService> files;
    std::shared_ptr<PeopleModel> people;
    std::shared_ptr<LiveUpdates> peopleLive;
    std::shared_ptr<AssistantCenter> assistant;
    // While the signed-in person belongs to an organisation (outside the demo).
    std::shared_ptr<TeamModel> team;
    std::shared_ptr<core::AccountsService> accountsService;
    // The accounts page's model.
    std::shared_ptr<AccountsModel> accounts;
    std::shared_ptr<TransferService> transfer;
    // The AI tools' control service, while it runs.
    std::shared_ptr<ControlService> control;
    std::shared_ptr<core::PhoneControlService> phone;
    std::shared_ptr<PhoneUI> phoneUI;
    std::shared_ptr<core::ClaudeHookHandler> claudeHooks;
    // The AI tools on this computer.
    std::shared_ptr<ConnectCenter> connect;
};

// Where the hosted backend's configuration "supabase.json" is looked for. Release builds read
// only the installed resources folder and the person's own configuration folder; a file
// planted in a folder the program is started from could otherwise redirect the sign-in.
struct ConfigSearch {
    std::optional<std::filesystem::path> resources;   // the installed resources folder
    std::optional<std::filesystem::path> configFolder; // $XDG_CONFIG_HOME/Ostrel
    // Developer builds only: "config/supabase.json" in `folder`, then in each folder above it up
    // to `top` (none past it, seven at most). A folder another account can change is not looked
    // in, nor any above it.
    struct Start {
        std::filesystem::path folder;
        std::filesystem::path top;
    };
    std::vector<Start> starts;
    std::function<bool(const std::filesystem::path&)> exists;   // empty: the file system's

    // This build's search: in a developer build, the executable's folder up to the source tree
    // (the source tree's own when the executable lies outside it), then the working folder alone.
    static ConfigSearch standard();
};

// The sign-in flow's model, made by the sign-in feature; the window shows it while set.
class SignInFlow {
public:
    virtual ~SignInFlow() = default;
};

struct Feature {
    std::string name;
    std::function<void(AppState&)> install;
};

// The parts of the application that plug into the root state. Each is optional: a step whose
// part is missing does nothing, and reports nothing.
struct AppParts {
    // The session over a configuration; a store folder and key are given by the demo only.
    std::function<std::shared_ptr<core::AppSession>(data::SupabaseConfig, std::optional<std::filesystem::path>,
                                                     std::optional<Bytes>)>
        makeSession;
    // `finished` enters the signed-in period.
    std::function<std::shared_ptr<SignInFlow>(AppState&, std::function<void()> finished)> makeSignIn;
    std::function<std::shared_ptr<core::Workspace>(AppState&)> makeWorkspace;
    // The connection launcher of a signed-in period, made right after its workspace.
    std::function<std::shared_ptr<Connections>(AppState&)> makeConnections;
    std::function<void(AppState&)> startDevicePoller;
    std::function<void(core::Workspace&)> seedDemo;
    std::function<void(AppState&)> installBackground;
    std::function<std::shared_ptr<SheetContent>(AppState&, TabItem&)> tabAppearanceSheet;
    std::function<void(AppState&, const data::ClientRow&)> showTunnels;
    std::function<std::shared_ptr<SheetContent>(AppState&, const data::ClientRow&)> clientAppearanceSheet;
    // The renderer benchmark of "--bench", with its optional result file.
    std::function<void(const std::optional<std::string>& resultFile)> runBench;
    std::function<void(AppState&)> importClients;
    std::function<void(AppState&)> moveHosts;
    // The features, installed at every sign-in in this order.
    std::vector<Feature> features;

    // The application's own parts as far as they are built.
    static AppParts standard();
};

class AppState : public std::enable_shared_from_this<AppState> {
public:
    // Reads the configuration and prepares the sign-in, or starts the demo when any argument
    // is exactly "--demo".
    static std::shared_ptr<AppState> make(std::vector<std::string> arguments, AppParts parts = AppParts::standard(),
                                          ConfigSearch search = ConfigSearch::standard());
    ~AppState();   // a demo's folder is removed with it
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Published<bool> signedIn{false};
    Published<std::shared_ptr<SignInFlow>> signIn;
    Published<std::string> startupError;
    // Set while the start waits for the keyring to give this computer's key (a keyring that is
    // stuck, or shows its own unlock prompt): the window says so, and the start goes on, with
    // the key or without it, once the keyring answers or is given up on.
    Published<bool> waitingForKeyring{false};
    static constexpr const char* keyringWaitText =
        "Ostrel is waiting for your keyring to give it this computer's key. If the keyring asks for its password, "
        "answer it there; if it doesn't answer, Ostrel goes on without it.";
    std::shared_ptr<core::AppSession> session;
    Published<std::shared_ptr<core::Workspace>> workspace;
    // The launcher of the signed-in period; the tabs of saved clients make their sessions with it.
    std::shared_ptr<Connections> connections;
    Published<int64_t> vaultVersion{0};
    Published<std::optional<Page>> page;
    Published<std::optional<AppSheet>> sheet;
    // The client dialog's model while the dialog is open; every opening makes a new one.
    Published<std::shared_ptr<ClientDialogModel>> clientDialog;
    // The organisation has locked the application on this computer (the team feature's).
    Published<bool> teamLocked{false};
    std::weak_ptr<TabList> tabs;
    // The window's tab model itself, for the services that make and adopt tabs (AI sessions).
    std::weak_ptr<TabsModel> tabModel;
    AppServices services;
    std::vector<ClientAction> clientActions;
    std::function<terminal::TerminalAppearance(const std::optional<data::ClientRow>&)> appearanceFor;
    std::vector<std::function<void(TabItem&)>> tabCreated;
    std::vector<std::function<void()>> signOutHooks;
    // The one road for every question a caller outside this process puts to the person (AI
    // tools, their shells' git and ssh, Claude Code's hooks, phones): one on screen at a time,
    // the rest waiting in a bounded queue. Lives for the run; a period's end refuses what is
    // open, the quit refuses every later one too.
    const std::shared_ptr<core::QuestionQueue> questions;
    // The ordered quit of the windowed run (File > Quit, the tray's Quit): asks first while work
    // is open. Empty outside the windowed run.
    std::function<void()> requestQuit;

    const std::vector<std::string>& arguments() const { return m_arguments; }
    bool isDemo() const { return m_demoFolder.has_value(); }
    const std::optional<std::filesystem::path>& demoFolder() const { return m_demoFolder; }
    AppParts& parts() { return m_parts; }

    // Lookups of the installed services; empty where the feature is not installed.
    std::shared_ptr<ControlService> control() const { return services.control; }
    // The terminal hooks, made when absent.
    TerminalHooks& terminal();
    std::shared_ptr<SettingsCenter> settingsCenter() const { return services.settings; }
    std::shared_ptr<AccountsModel> accounts() const { return services.accounts; }
    std::shared_ptr<AssistantCenter> assistant() const { return services.assistant; }
    std::shared_ptr<PeopleModel> people() const { return services.people; }
    std::shared_ptr<TeamModel> team() const { return services.team; }
    std::shared_ptr<CompletionService> completion() const { return services.completion; }
    std::shared_ptr<core::PhoneControlService> phone() const { return services.phone; }
    std::shared_ptr<PhoneUI> phoneUI() const { return services.phoneUI; }
    std::shared_ptr<FilesService> files() const { return services.files; }
    std::shared_ptr<ConnectCenter> connectCenter() const { return services.connect; }

    // Closes every tab, then signs out.
    void lock();
    // Ends the signed-in period on the main queue and returns at once: the hooks, the
    // background connections, the vault (saved first: a failed save is offered again), the
    // session's sign-out, a new sign-in model, the sign-in view. In the demo, whose made-up
    // person cannot sign in again, a new demo period follows over a new vault.
    void signOut();
    // Writes the open vault's pending save; a failure is shown and may be tried again. Used
    // before signing out and before quitting. false when the person chose to go on without
    // the changes that could not be written.
    bool saveVault();
    // Leaves any page and opens a new tab on the client, through the launcher; nothing without
    // a launcher or a tab model.
    void connect(const data::ClientRow& client);
    // The client dialog, for a new client, a copy named with " copy" (saved as a new client)
    // or the saved client itself; nothing without an open vault.
    void newClient();
    void duplicate(const data::ClientRow& client);
    void edit(const data::ClientRow& client);
    // The dialog's save: closes the dialog once stored (or when no vault is open); a refusal
    // stays in the dialog as "Couldn't save: " and the reason.
    void save(const core::ClientDraft& draft);
    // Asks, then deletes the client from the open vault.
    void deleteClient(const data::ClientRow& client);
    // Asks for a name, then makes a top-level folder in the open vault.
    void addFolder();

    // The product web site's host name: the configuration's, else the built-in default.
    std::string site() const;

    static std::string version();
    static std::optional<std::string> build();
    // The build number of a package version that begins with the version and ".".
    static std::optional<std::string> buildFrom(const std::string& version, const std::optional<std::string>& packageVersion);
    // Throws platform::FileError when no candidate exists.
    static std::filesystem::path configPath(const ConfigSearch& search);

    // Tells the person, once a run, that the keyring refused Ostrel its key (locked, cancelled,
    // too slow or unavailable) and what that costs; the run goes on without it.
    void tellKeyringRefused();
    static constexpr const char* keyringTitle = "Ostrel couldn't use its key in the keyring";
    static constexpr const char* keyringMessage =
        "Without its key Ostrel can't read or keep your remembered sign-in or this computer's device id this "
        "time, so you sign in as you usually do. Nothing it kept is lost: a start at which the keyring answers "
        "uses it again.";
    // The keyring no longer holds Ostrel's key (reset, or its item removed), and a sign-in was
    // remembered under it: told once, at the start that made the new key.
    void tellKeyLost();
    static constexpr const char* keyLostTitle = "Ostrel's key in your keyring is gone";
    static constexpr const char* keyLostMessage =
        "The key Ostrel kept in your keyring is gone (the keyring was reset, or its Ostrel item removed), so the "
        "sign-in this computer remembered can't be read: sign in again. Your vault is not affected: once you're "
        "signed in it opens as before.";
    // No keyring answers in this session, and this home's key lives in one: no second key is made.
    static constexpr const char* keyringAbsentTitle = "Ostrel's key is in your keyring, which isn't running";
    static constexpr const char* keyringAbsentMessage =
        "No keyring answers in this session (a remote or bare X login, say), and Ostrel keeps this computer's key "
        "in it, so it can't keep your sign-in or device id this time and makes no second key. Start Ostrel where "
        "your keyring runs to be welcomed back; nothing it kept is lost.";

    // No keyring answers in this session and this home's key has only ever lived in a file:
    // told once a run, with the folder that holds the file.
    static constexpr const char* keyInAFileTitle = "No keyring answers, so Ostrel keeps its key in a file";
    static std::string keyInAFileMessage();

    static constexpr const char* demoAddress = "https://demo.invalid";
    // The start-up problem's text for a settings file that was not found (`found` absent) or
    // could not be read: what the file is, where it was looked for, and where to go from there.
    static std::string configProblem(const ConfigSearch& search, const std::optional<std::filesystem::path>& found,
                                     const std::string& reason);

private:
    AppState(std::vector<std::string> arguments, AppParts parts);
    void start(const ConfigSearch& search);
    void startWithKey();
    void tellKeyInAFile();
    void startDemo();
    void startDemoPeriod();
    void enter();
    void endSignedInPeriod();
    std::function<void()> enterLater();

    std::vector<std::string> m_arguments;
    AppParts m_parts;
    std::optional<std::filesystem::path> m_demoFolder;
    bool m_toldKeyring = false;
    bool m_awaitingKey = false;
};

} // namespace ostrel::app
