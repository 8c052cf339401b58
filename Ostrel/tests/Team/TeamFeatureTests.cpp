// The team feature in the running root state on the backend stand-in: nothing without an
// organisation or in the demo; for a member, the access check on shared clients, one tracker
// per connected session ended once with its reason, the recording mark and the team card; and
// the vault-wipe hook over a real vault file, which counts a wipe only once it is saved.

#include "QtApp.h"
#include "OutsideText.h"

#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "OstrelAppCore/AiService/AiService.h"
#include "Ostrel/Team/TeamCard.h"
#include "Ostrel/Team/TeamFeature.h"
#include "Ostrel/Team/TeamModel.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamPins.h"
#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/tests/TeamFixtures.h"
#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultData.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <future>

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;
using data::Guid;
using data::JSONValue;
using ostrel::app::test::qtApp;
using ostrel::app::test::waitFor;
namespace fs = std::filesystem;

namespace {

const std::string Password = "Correct horse battery 7";
const std::string VaultPassword = "Vault password 2024 x";

class Alerts : public AlertPresenter {
public:
    std::vector<std::string> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert.messageText + "|" + alert.informativeText);
        AlertAnswer answer;
        answer.button = 0;
        return answer;
    }
};

std::string array(std::initializer_list<std::string> values)
{
    std::string out = "[";
    for (const auto& value : values)
        out += (out.size() > 1 ? ",\"" : "\"") + value + "\"";
    return out + "]";
}

// Ann owns the organisation "Acme", which audits and records sessions; Carol, a member with
// `role`, signs in to the application under test.
struct OrgWorld {
    std::shared_ptr<Alerts> alerts = std::make_shared<Alerts>();
    testsupport::Backend backend;
    testsupport::TempDir config, folders;
    std::unique_ptr<core::AppSession> ann;
    std::string org;
    core::TeamCrypto::KeyPair auditKey = core::TeamCrypto::generateRsaKeyPair();
    std::function<void()> finish;
    std::shared_ptr<AppState> app;
    WindowedParts windowed;

    explicit OrgWorld(const std::string& role, bool withOrg = true, const std::string& orgName = "Acme")
    {
        qtApp();
        Prompts::setPresenter(alerts);
        SettingsCenter::setChecker([](const core::AppVersion&) { return std::nullopt; });
        testsupport::Keyring::running();
        platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                                   + backend.publishableKey() + R"("})");
        ann = std::make_unique<core::AppSession>(data::SupabaseConfig(backend.url(), backend.publishableKey()), nullptr,
                                                 folders / "ann", security::KeyVault::randomBytes(32));
        EXPECT_TRUE(ann->signUp("ann@example.test", "Ann", Password));
        ann->createOrg(orgName);
        org = ann->org()->id.description();
        backend.sql("insert into public.team_settings (org_id, audit_enabled, record_sessions) values (%s, true, true)",
                    array({org}));
        backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'k1', %s)",
                    array({org, auditKey.spki}));
        AppParts parts = AppComposition::parts();
        parts.makeSignIn = [this](AppState&, std::function<void()> finished) {
            finish = std::move(finished);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.configFolder = config.path();
        app = AppState::make({"ostrel"}, parts, search);
        EXPECT_TRUE(test::waitFor([&] { return !app->waitingForKeyring.get(); }, std::chrono::seconds(60)));
        auto& carol = *app->session;
        EXPECT_TRUE(carol.signUp("carol@example.test", "Carol", Password));
        if (withOrg)
            backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, %s)",
                        array({org, carol.userId().description(), role}));
        carol.startNewVault(std::make_shared<vault::VaultData>());
        carol.setVaultPassword(VaultPassword);
        carol.beginRecoveryKey();
        carol.commitNewVault();
        carol.loadOrg();
        finish();
        windowed = AppComposition::window(app);
    }
    ~OrgWorld()
    {
        if (windowed.model)
            windowed.model->closeAll();
        delete windowed.window;
        waitFor([] { return false; }, 50ms);
        Prompts::setPresenter(nullptr);
        SettingsCenter::setChecker(nullptr);
    }
    std::shared_ptr<core::TeamServices> hub() const
    {
        return std::dynamic_pointer_cast<core::TeamServices>(app->workspace.get()->team);
    }
    // The session events written so far, each as "kind" or "session.close:<reason>", oldest
    // first: those still in the spool and those the upload loop already sent.
    std::vector<std::string> sessionEvents()
    {
        std::map<std::string, std::pair<std::string, std::string>> found;   // time + id -> kind, payload
        core::TeamAuditQueue queue(app->session->store().folder(), *Guid::parse(org));
        for (const auto& row : queue.peek(1000, 10'000'000))
            found[row.occurredAt + row.id.description()] = {row.kind, row.payload};
        const JSONValue rows = JSONValue::parse(backend.sql(
            "select id, kind, payload, team_time_text(occurred_at) as at from public.team_audit_events"));
        for (const auto& row : *rows.arrayValue())
            found[*row.find("at")->stringValue() + *row.find("id")->stringValue()] = {*row.find("kind")->stringValue(),
                                                                                     *row.find("payload")->stringValue()};
        std::vector<std::string> out;
        for (const auto& [key, event] : found) {
            const auto& [kind, payload] = event;
            if (kind.rfind("session.", 0) != 0)
                continue;
            const JSONValue fields = JSONValue::parse(core::TeamCrypto::openEvent(
                payload, *Guid::parse(org), *Guid::parse(key.substr(key.size() - 36)), kind, auditKey.pkcs8));
            out.push_back(kind == "session.close" ? kind + ":" + *fields.find("reason")->stringValue() : kind);
        }
        return out;
    }
};

QStringList labels(const QWidget& root)
{
    QStringList out;
    for (auto* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root))
            out << label->text();
    return out;
}

} // namespace

TEST(TeamFeature, NothingWithoutAnOrganisationOrInTheDemo)
{
    qtApp();
    const auto before = TeamFeature::poller();
    const auto demo = AppState::make({"ostrel", "--demo"});
    ASSERT_TRUE(demo->signedIn.get());
    EXPECT_FALSE(demo->team());
    EXPECT_FALSE(demo->workspace.get()->team);
    EXPECT_EQ(TeamFeature::poller(), before);   // the demo starts no device poller

    OrgWorld world("operator", false);
    ASSERT_TRUE(world.app->signedIn.get());
    EXPECT_FALSE(world.app->team());
    EXPECT_FALSE(world.app->workspace.get()->team);
    // Outside the demo the process has its one poller, and a second start keeps it.
    const auto poller = TeamFeature::poller();
    ASSERT_TRUE(poller);
    TeamFeature::startDevice(*world.app);
    EXPECT_EQ(TeamFeature::poller(), poller);
    TeamSettings card(*world.app);
    EXPECT_FALSE(card.isVisibleTo(nullptr));
}

TEST(TeamFeature, SharedClientsTrackedSessionsAndTheCard)
{
    OrgWorld world("auditor");
    auto& app = *world.app;
    ASSERT_TRUE(app.signedIn.get());
    const auto team = app.team();
    ASSERT_TRUE(team);
    const auto hub = world.hub();
    ASSERT_EQ(team->services, hub);
    ASSERT_TRUE(waitFor([&] { return hub->policy()->state() == core::TeamState::Active; }, 30s));

    // A client the organisation shares with Carol without the connect right is refused; her own is not.
    core::ClientDraft draft;
    draft.name = "Shared box";
    draft.protocolName = "telnet";
    draft.host = "127.0.0.1";
    draft.port = 9;
    const auto shared = app.workspace.get()->saveClient(draft);
    draft.name = "Own box";
    const auto own = app.workspace.get()->saveClient(draft);
    world.backend.sql("insert into public.team_grants (org_id, item_kind, item_id, user_id, rights) values "
                      "(%s, 'client', %s, %s, '{view}')",
                      array({world.org, shared.id.description(), app.session->userId().description()}));
    bool refreshed = false;
    team->refresh([&] { refreshed = true; });
    ASSERT_TRUE(waitFor([&] { return refreshed; }, 30s));
    auto& tabs = *world.windowed.model;
    app.connect(shared);
    ASSERT_TRUE(waitFor([&] { return tabs.current() && tabs.current()->client && tabs.current()->client->id == shared.id; }));
    const auto refused = tabs.current();
    ASSERT_TRUE(waitFor([&] { return refused->status.get().has_value(); }));
    EXPECT_EQ(refused->status.get()->text, "Your organisation hasn't given you access to Shared box.");
    EXPECT_TRUE(refused->ended.get());
    app.connect(own);
    ASSERT_TRUE(waitFor([&] { return tabs.current() != refused; }));
    const auto allowed = tabs.current();
    ASSERT_TRUE(waitFor([&] { return allowed->status.get().has_value() || allowed->ended.get(); }));
    EXPECT_NE(allowed->status.get().value_or(TabStatus{}).text, "Your organisation hasn't given you access to Own box.");
    tabs.close(refused);
    tabs.close(allowed);

    // A local shell: recorded while it runs, one tracker per session, ended once with its reason.
    tabs.newLocalTab(std::nullopt, AsAdministrator::No);
    const auto shell = tabs.current();
    ASSERT_TRUE(shell);
    ASSERT_TRUE(waitFor([&] { return shell->session() && !shell->connecting.get(); }, 30s));
    ASSERT_TRUE(waitFor([&] { return shell->isTeamRecorded.get(); }));
    EXPECT_EQ(hub->activeRecordings(), 1);
    shell->session()->write("exit\r");
    ASSERT_TRUE(waitFor([&] { return shell->ended.get().has_value(); }, 30s));
    EXPECT_FALSE(shell->isTeamRecorded.get());
    EXPECT_EQ(hub->activeRecordings(), 0);
    shell->connect();   // the box was cleared when the session ended: a new tracker
    ASSERT_TRUE(waitFor([&] { return shell->isTeamRecorded.get(); }, 30s));
    tabs.close(shell);
    ASSERT_TRUE(waitFor([&] { return hub->activeRecordings() == 0; }));
    EXPECT_EQ(world.sessionEvents(),
              (std::vector<std::string>{"session.open", "session.close:exited", "session.open", "session.close:closed"}));

    // The card: Carol's role, the policy and its version, nothing waiting.
    TeamSettings card(app);
    card.show();
    ASSERT_TRUE(waitFor([&] { return labels(card).contains("Acme"); }));
    const QStringList shown = labels(card);
    EXPECT_TRUE(shown.contains("Acme")) << shown.join("\n").toStdString();
    EXPECT_TRUE(shown.contains("Managed by your organisation"));
    EXPECT_TRUE(shown.contains("Your role: Auditor"));
    EXPECT_TRUE(shown.contains("WHAT YOUR ORGANISATION CAN SEE"));
    auto* status = card.findChild<QLabel*>("teamStatus");
    ASSERT_TRUE(status);
    const std::string expected = "Updated just now. Policy version " + std::to_string(hub->policy()->policy()->ai.version) + ".";
    EXPECT_EQ(status->text().toStdString().substr(0, expected.size()), expected);
    if (hub->audit()->pending() > 1) {
        EXPECT_TRUE(status->text().endsWith(" audit entries waiting to be sent.")) << status->text().toStdString();
    }

    // Signing out takes the team services away from the workspace and the assistant.
    const auto workspace = app.workspace.get();
    const auto center = app.assistant();
    ASSERT_TRUE(center && center->ai->teamServices());
    app.signOut();
    ASSERT_TRUE(waitFor([&] { return !app.signedIn.get(); }, 30s));
    EXPECT_FALSE(workspace->team);
    EXPECT_FALSE(center->ai->teamServices());
}

// "Leave organisation…" on the card asks first, ends the membership on the backend and signs the
// person out; nothing of the organisation is theirs at the next sign-in.
TEST(TeamCard, LeavingEndsTheMembershipAndSignsOut)
{
    OrgWorld world("operator");
    auto& app = *world.app;
    TeamSettings card(app);
    card.show();
    ASSERT_TRUE(waitFor([&] { return card.findChild<QPushButton*>("leaveOrg") != nullptr; }, 30s));
    card.findChild<QPushButton*>("leaveOrg")->click();
    ASSERT_TRUE(waitFor([&] { return !app.signedIn.get(); }, 30s));
    EXPECT_EQ(world.backend.sql("select count(*) as n from public.org_members m join auth.users u on u.id = m.user_id "
                                "where u.email = 'carol@example.test'"),
              R"([{"n": 0}])");
    ASSERT_GE(world.alerts->shown.size(), 2u);
    EXPECT_EQ(world.alerts->shown[world.alerts->shown.size() - 2].substr(0, 12), "Leave Acme?|");
    EXPECT_EQ(world.alerts->shown.back(), "You left Acme|Sign in again to continue.");
}

// The organisation's name is its administrators' choice: on the card, in the sidebar and in the
// "Leave ..." question it shows as typed, one line, and no markup in it is read.
TEST(TeamCard, AnOrganisationNamedInMarkupShowsAsTyped)
{
    testsupport::TempDir folder("ostrel-org-name");
    const auto picture = folder / "picture.png";
    platform::Files::writeAtomic(picture, std::string("\x89PNG\r\n\x1a\n", 8));
    test::OpenWatch watch(picture);
    ASSERT_TRUE(watch.valid());
    const std::string name = "<img src=\"" + picture.string() + "\"><b>Acme</b>\u202E";
    OrgWorld world("operator", true, name);
    auto& app = *world.app;
    ASSERT_TRUE(waitFor([&] { return world.hub()->policy()->state() == core::TeamState::Active; }, 30s));
    TeamSettings card(app);
    card.resize(700, 900);
    card.show();
    ASSERT_TRUE(waitFor([&] { return card.findChild<QLabel*>("teamOrg") != nullptr; }, 30s));
    (void)card.grab();
    world.windowed.window->resize(1200, 800);
    world.windowed.window->show();
    (void)world.windowed.window->grab();
    EXPECT_EQ(test::richWith(card, "<img"), QStringList());
    EXPECT_EQ(test::richWith(*world.windowed.window, "<img"), QStringList());
    EXPECT_FALSE(watch.opened()) << "the organisation's name was read as markup";
    const QString shown = QString::fromStdString(name).replace(QChar(0x202E), QChar(0xFFFD));
    const QString cut = shown.size() <= 64 ? shown : shown.left(63) + QChar(0x2026);
    EXPECT_EQ(card.findChild<QLabel*>("teamOrg")->text(), cut);
    auto* sidebar = world.windowed.window->findChild<QLabel*>("sidebarOrg");
    ASSERT_TRUE(sidebar);
    EXPECT_EQ(sidebar->text(), shown.left(31) + QChar(0x2026));
    EXPECT_EQ(sidebar->toolTip(), shown);
    card.findChild<QPushButton*>("leaveOrg")->click();
    ASSERT_TRUE(waitFor([&] { return !world.alerts->shown.empty(); }, 30s));
    EXPECT_EQ(world.alerts->shown.front().substr(0, world.alerts->shown.front().find('|')), "Leave " + cut.toStdString() + "?");
}

TEST(TeamCard, AFailedFirstFetchShowsTheUnknownStateAndTheError)
{
    qtApp();
    const auto app = AppState::make({"ostrel", "--demo"});
    testsupport::TempDir folder;
    security::LocalStore store(folder.path(), platform::Crypto::randomBytes(32));
    core::TeamServices::Setup setup;
    // Nothing listens there: the refresh fails before anything was fetched.
    setup.api = std::make_shared<core::SupabaseTeamApi>(
        std::make_shared<data::SupabaseClient>(data::SupabaseConfig("http://127.0.0.1:9", "k")));
    setup.store = &store;
    setup.userId = Guid::random();
    setup.orgId = Guid::random();
    setup.deviceId = Guid::random();
    const auto hub = core::TeamServices::make(std::move(setup));
    const auto model = TeamModel::make(hub, {});
    app->services.team = model;
    TeamSettings card(*app);
    EXPECT_FALSE(card.isVisibleTo(nullptr));   // nothing known yet: no header, no card
    bool done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done && labels(card).contains("Not checked yet."); }, 30s));
    const QStringList shown = labels(card);
    EXPECT_TRUE(shown.contains("Demo organisation")) << shown.join("\n").toStdString();
    EXPECT_TRUE(shown.contains("Ostrel hasn't heard from your organisation yet. Connect to the internet once."));
    EXPECT_TRUE(shown.contains("Not checked yet."));
    EXPECT_TRUE(shown.contains(QString::fromStdString(*hub->policy()->lastError())));
    EXPECT_FALSE(shown.contains("WHAT YOUR ORGANISATION SETS"));
}

// An organisation that sets nothing leaves its member unmanaged, and the card stays with its
// "Refresh now": an administrator's first rules arrive at the click, not at the next poll.
TEST(TeamCard, AnUnmanagedOrganisationsCardFetchesItsFirstRules)
{
    qtApp();
    testsupport::Backend backend;
    auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto session = client->setSession(data::SupabaseClient::parseSession(*client->send(
        "POST", "/auth/v1/signup", JSONValue::obj({{"email", "ann@example.test"}, {"password", "correct horse"}}))));
    const std::string org = client->rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    core::testing::TeamHome home;
    const auto hub = core::TeamServices::make({std::make_shared<core::SupabaseTeamApi>(client), &home.store,
                                               *Guid::parse(session.user.id), *Guid::parse(org), Guid::random(), {}, {},
                                               nullptr, {}});
    ASSERT_TRUE(hub->policy()->refresh()) << hub->policy()->lastError().value_or("");
    ASSERT_FALSE(hub->policy()->isManaged());

    const auto app = AppState::make({"ostrel", "--demo"});
    const auto model = TeamModel::make(hub, {});
    app->services.team = model;
    TeamSettings card(*app);
    ASSERT_TRUE(card.isVisibleTo(nullptr));
    EXPECT_TRUE(waitFor([&] { return labels(card).join("\n").contains("hasn't set any rules yet"); }))
        << labels(card).join("\n").toStdString();
    QPushButton* refresh = nullptr;
    for (auto* button : card.findChildren<QPushButton*>())
        if (button->text() == "Refresh now")
            refresh = button;
    ASSERT_TRUE(refresh);

    backend.sql("insert into public.team_settings (org_id, ai) values (%s, '{\"version\": 4, \"defaultAction\": \"ask\"}')",
                "[\"" + org + "\"]");
    refresh->click();
    EXPECT_TRUE(waitFor([&] { return labels(card).contains("Managed by your organisation"); }, 30s))
        << labels(card).join("\n").toStdString();
    EXPECT_TRUE(hub->policy()->isManaged());
}

TEST(TeamFeature, TheWipeHookWipesOnlyThePersonsOpenVaultAndOnlyOnceSaved)
{
    qtApp();
    testsupport::TempDir folder;
    const Guid me = Guid::random(), org = Guid::random(), admin = Guid::random();
    const Bytes key = platform::Crypto::randomBytes(32);
    auto seed = std::make_shared<vault::VaultData>();
    data::ClientRow theirs, mine;
    theirs.id = Guid::random();
    theirs.name = "Org box";
    theirs.orgId = org;
    theirs.createdBy = admin;
    mine.id = Guid::random();
    mine.name = "My box";
    seed->clients = {theirs, mine};
    const fs::path path = core::AppSession::vaultPathFor(folder.path(), me);
    vault::VaultStore::create(path, seed, key, security::KeyVault::newRecoveryKey());
    const auto session = std::make_shared<core::AppSession>(data::SupabaseConfig("https://backend.invalid", "k"), nullptr,
                                                            folder.path(), platform::Crypto::randomBytes(32),
                                                            core::AppSession::openVaultFile);
    const auto body = [org, me](vault::VaultData& data) { return core::TeamVaultScope::wipe(data, org, me); };
    // From the poller's thread: the work hops to the main thread.
    const auto fromPoller = [](const core::TeamDevicePoller::VaultApplier& applier, const Guid& user,
                               const core::TeamDevicePoller::VaultBody& run) {
        auto answer = std::async(std::launch::async, [&] { return applier(user, run); });
        EXPECT_TRUE(waitFor([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s));
        return answer.get();
    };
    // Nobody signed in: nothing to wipe into, the wipe stays waiting.
    EXPECT_FALSE(fromPoller(TeamFeature::vaultApplier(session, {}), me, body));

    data::Profile profile;
    profile.userId = me;
    profile.email = "me@example.test";
    session->signInLocally(profile, data::Org{org, "Acme", admin, data::Timestamp::now()}, "operator", key);
    const auto workspace = std::make_shared<core::Workspace>(*session, "test-computer");
    int notified = 0;
    workspace->onChange([&] { ++notified; });
    const auto applier = TeamFeature::vaultApplier(session, workspace);
    EXPECT_FALSE(fromPoller(applier, admin, body));   // a command for another person
    EXPECT_EQ(session->vault()->data()->clients.size(), 2u);

    // A save that cannot be made: not done, so the poller keeps it for its next pass.
    fs::create_directories(fs::path(path.string() + ".bak") / "in the way");
    EXPECT_FALSE(fromPoller(applier, me, body));
    fs::remove_all(fs::path(path.string() + ".bak"));
    const auto counts = applier(me, body);   // on the main thread it runs directly
    ASSERT_TRUE(counts);
    EXPECT_GT(notified, 0);

    const auto reopened = vault::VaultStore::open(path, key);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->data()->clients.size(), 1u);
    EXPECT_EQ(reopened->data()->clients[0].name, "My box");
}

TEST(TeamFeature, TrackedSessionsMaskTheKeyAndEachOfItsLines)
{
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\r\nQUJDREVGR0g=\n"
                            "-----END OPENSSH PRIVATE KEY-----\n";
    const auto secrets = TeamFeature::secretsOf("pw", std::nullopt, "proxy", key);
    EXPECT_EQ(secrets, (std::vector<std::optional<std::string>>{"pw", std::nullopt, "proxy", key,
                                                                "b3BlbnNzaC1rZXktdjEAAAAA", "QUJDREVGR0g="}));
    EXPECT_EQ(TeamFeature::secretsOf(std::nullopt, "phrase", std::nullopt, std::nullopt),
              (std::vector<std::optional<std::string>>{std::nullopt, "phrase", std::nullopt, std::nullopt}));
}

TEST(TeamFeature, AWipeVerifiedWhileSignedOutIsAppliedAtTheNextSignIn)
{
    // The process's one poller is made over the first session's store (CTest runs each test alone).
    if (TeamFeature::poller())
        GTEST_SKIP() << "the device poller belongs to an earlier test of this process";
    OrgWorld world("operator");
    auto& app = *world.app;
    ASSERT_TRUE(app.signedIn.get());
    // Ann's signing key, older than the sign-in that pins it.
    const auto signer = core::TeamCrypto::generateSignKeyPair();
    const std::string annId = world.ann->userId().description();
    const std::string carolId = app.session->userId().description();
    const std::string keyId = *JSONValue::parse(world.backend.sql(
        "insert into public.team_admin_sign_keys (org_id, user_id, public_key, created_at) values (%s, %s, %s, "
        "now() - interval '1 day') returning id",
        array({world.org, annId, signer.spki}))).arrayValue()->front().find("id")->stringValue();
    // The next sign-in's hub start pins the key and registers the poll token.
    const auto hub = world.hub();
    ASSERT_TRUE(waitFor([&] { return hub->policy()->state() == core::TeamState::Active; }, 30s));
    app.signOut();
    ASSERT_TRUE(waitFor([&] { return !app.signedIn.get(); }, 30s));
    ASSERT_TRUE(world.finish);
    auto& carol = *app.session;
    carol.signIn("carol@example.test", Password);
    carol.openAccount();
    carol.unlockVault(VaultPassword);
    carol.loadOrg();
    world.finish();
    ASSERT_TRUE(waitFor([&] { return app.signedIn.get() && world.hub() && world.hub()->policy()->state() == core::TeamState::Active; }, 30s));
    const auto poller = TeamFeature::poller();
    ASSERT_TRUE(poller);
    ASSERT_TRUE(waitFor([&] { return poller->hasToken(); }, 30s));
    const Guid orgId = *Guid::parse(world.org);
    ASSERT_TRUE(waitFor([&] {
        const auto pins = core::PinRecord::load(app.session->store(), orgId);
        return pins && !pins->keys.empty();
    }, 30s));

    // Carol's vault holds a client of the organisation; then she signs out.
    const Guid org = *Guid::parse(world.org);
    const auto store = carol.vault();
    {
        const auto lock = store->lock();
        data::ClientRow client;
        client.id = Guid::random();
        client.name = "Org box";
        client.orgId = org;
        client.createdBy = *Guid::parse(annId);
        store->data()->clients.push_back(client);
    }
    store->save();
    app.signOut();
    ASSERT_TRUE(waitFor([&] { return !app.signedIn.get(); }, 30s));

    // Ann's signed wipe arrives while nobody is signed in: verified, and kept waiting.
    const std::string device = core::DeviceId::thisComputer(carol.store()).description();
    const Guid command = Guid::random();
    // Whole seconds, so a moment ahead of the pin made in this same second.
    const std::string issued = data::Timestamp::now().addingSeconds(2).roundTripText().substr(0, 19) + "Z";
    const std::string text = core::TeamCrypto::wipeSignedString(command.description(), world.org, carolId,
                                                                device, "wipe_org_vault", issued, "n-1");
    world.backend.sql("insert into public.team_device_commands (id, org_id, target_user_id, target_device_id, issued_at, "
                      "nonce, signature, expires_at, issued_by, sign_key_id) values (%s, %s, %s, %s, %s, 'n-1', %s, "
                      "now() + interval '1 hour', %s, %s)",
                      array({command.description(), world.org, carolId, device, issued,
                             core::TeamCrypto::sign(signer.pkcs8, text), annId, keyId}));
    auto polled = std::async(std::launch::async, [poller] { return poller->poll(); });
    ASSERT_TRUE(waitFor([&] { return polled.wait_for(0s) == std::future_status::ready; }, 30s));
    EXPECT_EQ(polled.get(), 1);
    EXPECT_TRUE(carol.store().loadBlob(core::TeamDevicePoller::pendingBlob).has_value()) << poller->readLog();

    // The next sign-in applies it to her vault, saved, and tells her.
    carol.signIn("carol@example.test", Password);
    carol.openAccount();
    carol.unlockVault(VaultPassword);
    carol.loadOrg();
    world.finish();
    ASSERT_TRUE(app.signedIn.get());
    ASSERT_TRUE(waitFor([&] {
        const auto open = carol.vault();
        return open && open->data()->clients.empty() && !open->hasPendingChanges();
    }, 30s));
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(world.alerts->shown.begin(), world.alerts->shown.end(),
                           [](const std::string& shown) { return shown.rfind("Ostrel|Your organisation removed its data", 0) == 0; });
    }, 30s));
}
