#include "Ostrel/Team/TeamFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/TabListAdapter.h"
#include "Ostrel/Team/TeamModel.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/AiService/AssistantTeam.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelAppCore/Team/GoverningOrg.h"
#include "OstrelAppCore/Team/TeamKeyNotice.h"
#include "OstrelAppCore/Team/TeamRecorder.h"
#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Team/TeamSessionTracker.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSecurity/LocalStore.h"

#include <atomic>
#include <thread>

namespace ostrel::app {

using platform::MainQueue;

namespace {

// The process's device poller. It lives until the process ends, across sign-outs, so it is
// never freed; it keeps the session whose local store it reads.
struct Device {
    std::shared_ptr<core::AppSession> session;
    std::shared_ptr<core::TeamDevicePoller> poller;
    std::jthread loop;
};

Device*& device()
{
    static Device* held = nullptr;
    return held;
}

// The hub's start and stop block on the backend; one queue keeps a sign-out's stop after the
// sign-in's start.
platform::SerialQueue& teamQueue()
{
    static auto* queue = new platform::SerialQueue("ostrel.team");
    return *queue;
}

bool isDemo(const AppState& app)
{
    return app.isDemo() || (app.session && app.session->config().url == AppState::demoAddress);
}

struct TrackingBox {
    std::shared_ptr<core::TeamSessionTracker> tracker;
};

std::string reasonText(sessions::CloseReason reason)
{
    switch (reason) {
    case sessions::CloseReason::Exited:
        return "exited";
    case sessions::CloseReason::UserClosed:
        return "closed";
    case sessions::CloseReason::ConnectionLost:
        return "connection_lost";
    }
    return "closed";
}

void endTracking(SessionTab* tab, TrackingBox& box, const std::string& reason)
{
    if (!box.tracker)
        return;
    // Cleared before the call, so no other handler ends the same tracker again.
    const auto tracker = std::move(box.tracker);
    box.tracker.reset();
    if (tab)
        tab->isTeamRecorded.set(false);
    tracker->closed(reason);
}

void begin(SessionTab& tab, TrackingBox& box, core::TeamServices& services, core::Workspace* workspace)
{
    if (!services.isManaged() || box.tracker)
        return;
    const auto tracker = services.track();
    box.tracker = tracker;
    if (tab.client && workspace)
        if (const auto secret = workspace->secret(*tab.client, core::SecretRead::Unrecorded))
            tracker->setSecrets(
                TeamFeature::secretsOf(secret->password, secret->passphrase, secret->proxyPassword, secret->privateKey));
    tracker->opened(tab.client, tab.client ? tab.client->name : tab.name,
                    tab.client ? tab.client->protocol : std::string("local"), tab.emulator->cols(), tab.emulator->rows());
    const auto recorder = tracker->recorder();
    if (!recorder)
        return;
    tab.isTeamRecorded.set(recorder->state() == core::TeamRecordingState::Recording);
    recorder->setOnChange([weakTab = tab.weak_from_this(), weakRecorder = std::weak_ptr<core::TeamRecorder>(recorder)] {
        MainQueue::post([weakTab, weakRecorder] {
            const auto held = weakTab.lock();
            if (!held)
                return;
            const auto live = weakRecorder.lock();
            held->isTeamRecorded.set(live && live->state() == core::TeamRecordingState::Recording);
        });
    });
}

bool connected(const SessionTab& tab)
{
    return tab.session() && tab.session()->state() == sessions::SessionState::Connected;
}

void hookAssistant(AppState& app, const std::shared_ptr<core::Workspace>& workspace)
{
    const auto center = app.assistant();
    if (!center || !center->ai)
        return;
    center->ai->teamServices = [weak = std::weak_ptr<core::Workspace>(workspace)]() -> std::shared_ptr<core::AssistantTeam> {
        const auto open = weak.lock();
        if (!open)
            return nullptr;
        return core::AssistantTeam::of(std::dynamic_pointer_cast<core::TeamServices>(open->team));
    };
    center->ai->teamAsk = &TeamFeature::askForTheAssistant;
}

// The person sees every change of the organisation's keys their computer pinned, and each
// takes effect only once they closed what shows it; this computer's audit log gets the
// policy's refusals and the changes as they are found.
void watchPolicy(const std::shared_ptr<core::TeamServices>& services, const std::shared_ptr<core::Workspace>& workspace,
                 const std::string& orgName)
{
    const std::weak_ptr<core::Workspace> weakWorkspace = workspace;
    services->policy()->setOnLocalEvent([weakWorkspace, orgName](const std::string& event, const data::JSONValue& detail) {
        MainQueue::post([weakWorkspace, orgName, event, detail] {
            if (const auto open = weakWorkspace.lock())
                open->audit("team", event, orgName, detail);
        });
    });
    struct Showing {
        std::atomic<bool> now{false};
    };
    const auto showing = std::make_shared<Showing>();
    const std::weak_ptr<core::TeamServices> weakHub = services;
    const auto check = std::make_shared<std::function<void()>>();
    *check = [weakHub, showing, orgName, weakCheck = std::weak_ptr<std::function<void()>>(check)] {
        const auto hub = weakHub.lock();
        if (!hub)
            return;
        const auto pins = hub->policy()->pins();
        const auto changes = pins ? pins->unshown() : std::vector<core::KeyChange>();
        if (changes.empty() || showing->now.exchange(true))
            return;
        const core::KeyNotice notice = core::TeamKeyNotice::notice(orgName, *pins, changes);
        MainQueue::post([weakHub, showing, notice, changes, weakCheck] {
            Prompts::notice(notice.title, notice.message);
            platform::TaskPool::shared().post([weakHub, showing, changes, weakCheck] {
                if (const auto held = weakHub.lock())
                    held->policy()->acknowledgeKeyChanges(changes);
                showing->now = false;
                // Changes that came while this one was on screen.
                if (const auto again = weakCheck.lock())
                    (*again)();
            });
        });
    };
    services->addListener([check] { (*check)(); });
}

// The backend named another organisation than the one that governs here: the person is
// told, and this computer's audit log keeps it.
void tellOrgKept(const std::shared_ptr<core::Workspace>& workspace, const std::string& orgName, const data::Org& named)
{
    const std::string other = named.name.empty() ? std::string() : " \u201C" + views::shownName(named.name).toStdString() + "\u201D";
    const std::string title = orgName == "your organisation" ? std::string("Your organisation stays in force here")
                                                              : orgName + " stays your organisation here";
    const std::string message = "The server opened another organisation" + other
                                + " for you, one you didn't choose on this computer, so " + orgName
                                + "'s rules stay in force here. If you chose it on another computer, leave " + orgName
                                + " here to move to it.";
    workspace->audit("team", "team.org.kept", orgName, data::JSONValue::obj({{"named", named.id.description()}}));
    MainQueue::post([title, message] { Prompts::notice(title, message); });
}

} // namespace

bool TeamFeature::askForTheAssistant(const std::string& title, const std::string& message)
{
    const auto ask = [&] { return Prompts::approve(title, message, "Allow", Destructive::No); };
    return MainQueue::isMainThread() ? ask() : MainQueue::call(ask);
}

std::shared_ptr<core::TeamDevicePoller> TeamFeature::poller()
{
    return device() ? device()->poller : nullptr;
}

void TeamFeature::startDevice(AppState& app)
{
    if (device() || !app.session || isDemo(app))
        return;
    const auto session = app.session;
    // This computer's one device id never changes, so the poller is never told of a new one.
    // Without the keyring there is no id that lasts, so nothing could reach this computer by it:
    // no poller this run, and the stored id stays for the next.
    data::Guid id;
    try {
        id = core::DeviceId::thisComputer(session->store());
    } catch (const security::LocalKeyUnavailable&) {
        app.tellKeyringRefused();
        return;
    } catch (const security::LocalStoreError&) {
        return;   // a new id not written (a full disk, in the system log): the next start makes it
    }
    auto poller = std::make_shared<core::TeamDevicePoller>(std::make_shared<core::SupabaseTeamApi>(session->db()),
                                                           session->store(), id);
    poller->onNotice = [](const core::WipeNotice& notice) {
        MainQueue::post([message = notice.message] { Prompts::inform(message); });
    };
    device() = new Device{session, poller, {}};
    device()->loop = std::jthread([poller](std::stop_token stop) { poller->run(platform::CancelToken(std::move(stop))); });
}

core::TeamDevicePoller::VaultApplier TeamFeature::vaultApplier(std::weak_ptr<core::AppSession> session,
                                                               std::weak_ptr<core::Workspace> workspace)
{
    return [session = std::move(session), workspace = std::move(workspace)](
               const data::Guid& userId, const core::TeamDevicePoller::VaultBody& body) -> std::optional<core::WipeCounts> {
        const auto work = [&]() -> std::optional<core::WipeCounts> {
            const auto signedIn = session.lock();
            const auto store = signedIn ? signedIn->vault() : nullptr;
            if (!store)
                return std::nullopt;
            try {
                if (signedIn->userId() != userId)
                    return std::nullopt;
            } catch (const std::exception&) {
                return std::nullopt;
            }
            core::WipeCounts counts;
            {
                const auto lock = store->lock();
                counts = body(*store->data());
            }
            bool saved = true;
            try {
                store->save();
            } catch (const std::exception&) {
                saved = false;
            }
            if (const auto open = workspace.lock())
                open->notifyChanged();
            // Not done until it is on disk: without the counts the poller keeps the wipe
            // waiting and applies it again at its next pass.
            return saved ? std::optional(counts) : std::nullopt;
        };
        return MainQueue::isMainThread() ? work() : MainQueue::call(work);
    };
}

std::vector<std::optional<std::string>> TeamFeature::secretsOf(const std::optional<std::string>& password,
                                                               const std::optional<std::string>& passphrase,
                                                               const std::optional<std::string>& proxyPassword,
                                                               const std::optional<std::string>& privateKey)
{
    std::vector<std::optional<std::string>> out{password, passphrase, proxyPassword, privateKey};
    if (!privateKey)
        return out;
    // A key printed in a session comes line by line, so each of its base64 lines is masked
    // too; the armour lines and headers are not secret.
    std::string_view rest(*privateKey);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.rfind("-----", 0) == 0 || line.find(':') != std::string_view::npos)
            continue;
        out.emplace_back(std::string(line));
    }
    return out;
}

void TeamFeature::attach(SessionTab& tab, const std::shared_ptr<core::Workspace>& workspace,
                         const std::shared_ptr<core::TeamServices>& services)
{
    const std::weak_ptr<SessionTab> weakTab = tab.weak_from_this();
    const std::weak_ptr<core::Workspace> weakWorkspace = workspace;
    tab.connectGuard = [weakTab, weakWorkspace]() -> std::optional<std::string> {
        const auto held = weakTab.lock();
        const auto open = weakWorkspace.lock();
        if (!held || !open || !held->client)
            return std::nullopt;
        const auto hub = std::dynamic_pointer_cast<core::TeamServices>(open->team);
        if (!hub || !open->isTeamShared("client", held->client->id))
            return std::nullopt;
        if (hub->policy()->canUseShared("client", held->client->id, "connect"))
            return std::nullopt;
        return "Your organisation hasn't given you access to " + held->client->name + ".";
    };
    const auto box = std::make_shared<TrackingBox>();
    tab.stateChanged.push_back([weakTab, box, services, workspace] {
        const auto held = weakTab.lock();
        if (!held)
            return;
        if (const auto& end = held->ended.get()) {
            endTracking(held.get(), *box, reasonText(end->reason));
            return;
        }
        if (connected(*held))
            begin(*held, *box, *services, workspace.get());
    });
    tab.rawOutput.push_back([box](const std::string& text) {
        if (box->tracker && box->tracker->recorder())
            box->tracker->recorder()->output(text);
    });
    tab.typed.push_back([box](const std::string& text) {
        if (box->tracker && box->tracker->recorder())
            box->tracker->recorder()->input(text);
    });
    tab.commandRun.push_back([weakTab, box](const std::string& command) {
        if (!box->tracker)
            return;
        const auto held = weakTab.lock();
        box->tracker->commandRun(command, held ? held->workingDirectory : std::nullopt);
    });
    tab.closed.push_back([weakTab, box] {
        const auto held = weakTab.lock();
        endTracking(held.get(), *box, "closed");
    });
    if (connected(tab))
        begin(tab, *box, *services, workspace.get());
}

void TeamFeature::install(AppState& app)
{
    const auto session = app.session;
    if (!session)
        return;
    const auto workspace = app.workspace.get();
    if (!workspace)
        return;
    data::Guid userId;
    try {
        userId = session->userId();
    } catch (const std::exception&) {
        return;
    }
    if (isDemo(app))
        return;
    // A sign-in that names no organisation does not end a policy this computer held for the
    // person: that organisation's services run on, from its cache, until the person leaves it
    // or a signed wipe removes it.
    const auto org = session->org();
    const auto orgId = org ? std::optional(org->id) : core::GoverningOrg::holding(session->store(), userId);
    if (!orgId)
        return;
    const std::string orgName = org ? views::shownName(org->name).toStdString() : std::string("your organisation");
    auto api = std::make_shared<core::SupabaseTeamApi>(session->db());
    // Without the keyring the team's services still run, under an id for this run only.
    data::Guid deviceId;
    try {
        deviceId = core::DeviceId::thisComputer(session->store());
    } catch (const security::LocalKeyUnavailable&) {
        app.tellKeyringRefused();
        deviceId = data::Guid::random();
    } catch (const security::LocalStoreError&) {
        deviceId = data::Guid::random();
    }
    const auto poller = TeamFeature::poller();
    if (poller)
        poller->useDevice(deviceId);
    core::TeamServices::Setup setup;
    setup.api = std::move(api);
    setup.store = &session->store();
    setup.storeOwner = session;
    setup.userId = userId;
    setup.orgId = *orgId;
    setup.deviceId = deviceId;
    setup.poller = poller;
    // The hub exists only for an organisation the person is under: until its first answer,
    // AI requests wait for the policy rather than run unmanaged.
    setup.managedHint = [] { return true; };
    const auto services = core::TeamServices::make(std::move(setup));
    workspace->team = services;
    watchPolicy(services, workspace, orgName);
    if (const auto& refused = session->refusedOrg())
        tellOrgKept(workspace, orgName, *refused);
    const auto model = TeamModel::make(services, workspace);
    app.services.team = model;
    hookAssistant(app, workspace);
    if (poller) {
        poller->attachVault(vaultApplier(session, workspace));
        platform::TaskPool::shared().post([poller] { poller->applyPending(); });
    }
    app.tabCreated.push_back([weakWorkspace = std::weak_ptr<core::Workspace>(workspace),
                              weakServices = std::weak_ptr<core::TeamServices>(services)](TabItem& item) {
        const auto open = weakWorkspace.lock();
        const auto hub = weakServices.lock();
        auto* tab = dynamic_cast<SessionTabItem*>(&item);
        if (open && hub && tab && tab->tab())
            attach(*tab->tab(), open, hub);
    });
    std::string method = "password";
    if (const auto signIn = std::dynamic_pointer_cast<SignInModel>(app.signIn.get()))
        method = signIn->signInMethod;
    teamQueue().async([services, method] { services->start(method, AppState::version()); });
    app.signOutHooks.push_back([weakWorkspace = std::weak_ptr<core::Workspace>(workspace)] {
        if (const auto held = TeamFeature::poller())
            held->attachVault(nullptr);
        const auto open = weakWorkspace.lock();
        if (!open)
            return;
        const auto hub = std::dynamic_pointer_cast<core::TeamServices>(open->team);
        open->team.reset();
        if (hub)
            teamQueue().async([hub] { hub->stop(); });
    });
}

} // namespace ostrel::app
