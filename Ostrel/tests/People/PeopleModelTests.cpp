// The people model's read-side rules over small snapshots, its staging, and the people feature
// with live updates in the running root state on the backend stand-in.

#include "QtApp.h"
#include "OutsideText.h"
#include "Ostrel/UI/OutsideText.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/People/PeoplePage.h"
#include "Ostrel/People/PeopleSheets.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/People/PeopleFeature.h"
#include "Ostrel/People/PeopleModel.h"
#include "Ostrel/People/InvitationsModel.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultData.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QTest>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;
using data::Guid;
using ostrel::app::test::qtApp;
using ostrel::app::test::waitFor;
using Choice = std::pair<std::string, std::string>;

namespace {

data::Profile profile(const Guid& id, const std::string& email, const std::string& name)
{
    return {id, email, name, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// A signed-in person with a role in one organisation, with no backend behind it: the read side
// and the staging never call it.
struct Viewer {
    testsupport::TempDir folder{"ostrel-people"};
    Guid id = Guid::random();
    data::Org org{Guid::random(), "Acme", Guid::random(), data::Timestamp::now()};
    std::shared_ptr<core::AppSession> session;
    std::shared_ptr<core::Workspace> workspace;
    std::shared_ptr<PeopleModel> model;

    explicit Viewer(const std::string& role)
    {
        session = std::make_shared<core::AppSession>(data::SupabaseConfig("https://demo.invalid", "k"), nullptr,
                                                     folder.path(), Bytes(32, 1), core::AppSession::openVaultFile);
        session->signInLocally(profile(id, "me@example.test", "Me"), org, role, Bytes(32, 2));
        workspace = std::make_shared<core::Workspace>(*session, "test-computer");
        model = PeopleModel::make(std::make_shared<core::PeopleService>(workspace), workspace, {});
    }
    data::OrgMember member(const Guid& user, const std::string& role, bool suspended = false,
                           std::optional<Guid> custom = std::nullopt)
    {
        return {org.id, user, role, custom, suspended};
    }
};

} // namespace

TEST(PeopleModel, WhoMayBeEditedAndWhatEachViewerIsOffered)
{
    struct Case {
        std::string viewer;
        std::string target;
        bool self;
        bool editable;
    };
    const std::vector<Case> cases = {
        {"admin", "owner", false, false}, {"owner", "owner", false, true},  {"owner", "owner", true, false},
        {"admin", "operator", false, true}, {"operator", "readonly", false, false}, {"admin", "admin", true, false},
    };
    for (const auto& c : cases) {
        Viewer viewer(c.viewer);
        const auto target = viewer.member(c.self ? viewer.id : Guid::random(), c.target);
        EXPECT_EQ(viewer.model->canEdit(target), c.editable) << c.viewer << " viewing " << c.target << (c.self ? " (self)" : "");
    }
    Viewer admin("admin"), owner("owner");
    EXPECT_EQ(admin.model->roleChoices().front(), Choice("Admin", "role:admin"));
    EXPECT_EQ(owner.model->roleChoices().front(), Choice("Owner", "role:owner"));
    core::PeopleSnapshot snapshot;
    const data::RoleRow leads{Guid::random(), owner.org.id, "Leads", "operator", {}};
    snapshot.customRoles = {leads};
    owner.model->snapshot.set(snapshot);
    EXPECT_EQ(owner.model->roleChoices().back(),
              Choice("Leads  (custom)", "custom:" + leads.id.description()));
}

TEST(PeopleModel, OrderNotesAndSummaries)
{
    Viewer viewer("owner");
    const Guid a = Guid::random(), b = Guid::random(), c = Guid::random(), d = Guid::random(), e = Guid::random();
    core::PeopleSnapshot snapshot;
    const data::RoleRow leads{Guid::random(), viewer.org.id, "Leads", "operator", {}};
    const data::GroupRow ops{Guid::random(), viewer.org.id, "Ops"};
    snapshot.members = {viewer.member(a, "auditor"), viewer.member(b, "chief"), viewer.member(c, "owner"),
                        viewer.member(d, "admin", true, leads.id), viewer.member(e, "admin")};
    snapshot.profiles = {{a, profile(a, "a@x.test", "Zed")}, {c, profile(c, "c@x.test", "Cat")},
                         {d, profile(d, "d@x.test", "a")}, {e, profile(e, "", "B")}};
    snapshot.customRoles = {leads};
    snapshot.groups = {ops};
    snapshot.groupLinks = {{ops.id, d}, {ops.id, e}};
    auto& model = *viewer.model;
    model.snapshot.set(snapshot);

    std::vector<Guid> order;
    for (const auto& member : model.members())
        order.push_back(member.userId);
    EXPECT_EQ(order, (std::vector<Guid>{c, d, e, a, b}));   // owner; admins a before B; auditor; unknown key

    EXPECT_EQ(model.roleLabel(snapshot.members[3]), "Leads");
    EXPECT_EQ(model.roleDetail(leads), "Operator base  ·  no rights on everything by default  ·  1 member");
    EXPECT_EQ(model.groupDetail(ops), "B, a");   // plain comparison
    EXPECT_EQ(model.notes(snapshot.members[3]), "d@x.test  ·  suspended");

    // Staged changes show in the notes, the role and the group line.
    model.toggleSuspend(snapshot.members[3]);   // stored suspended: reactivate
    EXPECT_EQ(model.pending().state<bool>("suspend:" + d.description()), false);
    EXPECT_EQ(model.notes(snapshot.members[3]), "d@x.test  ·  suspended  ·  will be reactivated when you save");
    model.toggleRemove(snapshot.members[3]);
    EXPECT_EQ(model.notes(snapshot.members[3]), "d@x.test  ·  suspended  ·  will be removed when you save");
    model.setRole(snapshot.members[4], "role:operator");
    EXPECT_EQ(model.shownRole(snapshot.members[4]), "role:operator");
    EXPECT_EQ(model.pending().all().back().description, "Change B's role to Operator");
    model.setGroupMember(ops, e, false);
    EXPECT_EQ(model.groupDetail(ops), "a");
    EXPECT_TRUE(model.groupShowsMembers(ops));
    EXPECT_EQ(model.pendingTitle(), "4 changes waiting to be saved");

    // Going back to the stored value, or toggling again, unstages.
    model.setRole(snapshot.members[4], "role:admin");
    model.setGroupMember(ops, e, true);
    model.toggleRemove(snapshot.members[3]);
    EXPECT_EQ(model.pendingTitle(), "1 change waiting to be saved");

    // The invite form.
    model.inviteEmail.set("abc");
    model.stageInvite();
    EXPECT_EQ(model.status.get(), "Enter the person's email address.");
    EXPECT_EQ(model.inviteEmail.get(), "abc");
    model.inviteEmail.set("  New.Person@Example.TEST ");
    model.stageInvite();
    model.inviteRole.set("readonly");
    model.inviteEmail.set("new.person@example.test");
    model.stageInvite();
    EXPECT_EQ(model.inviteEmail.get(), "");
    ASSERT_EQ(model.waiting("invite:").size(), 1u);
    EXPECT_EQ(model.waiting("invite:").front().description, "Invite new.person@example.test as Read-only");
}

namespace {

const std::string Password = "Correct horse battery 7";
const std::string VaultPassword = "Vault password 2024 x";

class Alerts : public AlertPresenter {
public:
    std::vector<std::string> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert.messageText);
        AlertAnswer answer;
        answer.button = 0;
        return answer;
    }
};

} // namespace

TEST(PeopleFeature, LiveUpdatesReloadAndSignOutASuspendedMember)
{
    qtApp();
    const auto alerts = std::make_shared<Alerts>();
    Prompts::setPresenter(alerts);
    testsupport::Keyring::running();
    testsupport::Backend backend;
    testsupport::TempDir config, folders;
    platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                               + backend.publishableKey() + R"("})");
    // Ann owns the organisation; Carol, a member, uses the application under test.
    core::AppSession ann(data::SupabaseConfig(backend.url(), backend.publishableKey()), nullptr, folders / "ann",
                         security::KeyVault::randomBytes(32));
    ASSERT_TRUE(ann.signUp("ann@example.test", "Ann", Password));
    ann.createOrg("Acme");
    const std::string org = ann.org()->id.description();

    std::function<void()> finish;
    AppParts parts = AppParts::standard();
    parts.makeSignIn = [&](AppState&, std::function<void()> finished) {
        finish = std::move(finished);
        return std::make_shared<SignInFlow>();
    };
    ConfigSearch search;
    search.configFolder = config.path();
    const auto app = AppState::make({"ostrel"}, parts, search);
    auto& carol = *app->session;
    ASSERT_TRUE(carol.signUp("carol@example.test", "Carol", Password));
    backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'operator')",
                "[\"" + org + "\",\"" + carol.userId().description() + "\"]");
    carol.startNewVault(std::make_shared<vault::VaultData>());
    carol.setVaultPassword(VaultPassword);
    carol.beginRecoveryKey();
    carol.commitNewVault();
    carol.loadOrg();
    finish();
    ASSERT_TRUE(app->signedIn.get());
    const auto model = app->people();
    ASSERT_TRUE(model);
    const auto live = PeopleFeature::live();
    ASSERT_TRUE(live && live->listener());
    bool loaded = false;
    model->reload([&] { loaded = true; });
    ASSERT_TRUE(waitFor([&] { return loaded && live->listener()->isConnected(); }, 30s));
    EXPECT_EQ(model->snapshot->members.size(), 2u);

    // Ann makes a group: Carol's page follows without being asked.
    backend.sql("insert into public.groups (org_id, name) values (%s, 'Ops')", "[\"" + org + "\"]");
    ASSERT_TRUE(waitFor([&] { return model->snapshot->groups.size() == 1; }, 30s));

    // A dropped socket comes back by itself, and changes reach the page again.
    backend.realtimeControl("drop");
    ASSERT_TRUE(waitFor([&] { return !live->listener()->isConnected(); }, 30s));
    ASSERT_TRUE(waitFor([&] { return live->listener()->isConnected(); }, 30s));
    backend.sql("insert into public.groups (org_id, name) values (%s, 'Dev')", "[\"" + org + "\"]");
    ASSERT_TRUE(waitFor([&] { return model->snapshot->groups.size() == 2; }, 30s));

    // Ann suspends Carol: she is signed out and told why.
    backend.sql("update public.org_members set suspended = true where user_id = %s",
                "[\"" + carol.userId().description() + "\"]");
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }, 30s));
    EXPECT_TRUE(live->stopped());
    EXPECT_FALSE(PeopleFeature::live());
    ASSERT_FALSE(alerts->shown.empty());
    EXPECT_EQ(alerts->shown.back(), "Your access was suspended");
    Prompts::setPresenter(nullptr);
}

TEST(PeopleFeature, TheDemoGetsTheModelButNoLiveUpdates)
{
    qtApp();
    const auto app = AppState::make({"ostrel", "--demo"});
    ASSERT_TRUE(app->signedIn.get());
    EXPECT_TRUE(app->people());
    EXPECT_FALSE(PeopleFeature::live());
}

TEST(PeoplePage, StagingFromTheRowsInTheMainWindow)
{
    qtApp();
    testsupport::Keyring::running();
    testsupport::Backend backend;
    testsupport::TempDir config, folders;
    platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                               + backend.publishableKey() + R"("})");
    std::function<void()> finish;
    AppParts parts = AppParts::standard();
    parts.makeSignIn = [&](AppState&, std::function<void()> finished) {
        finish = std::move(finished);
        return std::make_shared<SignInFlow>();
    };
    ConfigSearch search;
    search.configFolder = config.path();
    const auto app = AppState::make({"ostrel"}, parts, search);
    auto& ann = *app->session;
    ASSERT_TRUE(ann.signUp("ann@example.test", "Ann", Password));
    ann.startNewVault(std::make_shared<vault::VaultData>());
    ann.setVaultPassword(VaultPassword);
    ann.beginRecoveryKey();
    ann.commitNewVault();
    ann.createOrg("Acme");
    core::AppSession bob(data::SupabaseConfig(backend.url(), backend.publishableKey()), nullptr, folders / "bob",
                         security::KeyVault::randomBytes(32));
    ASSERT_TRUE(bob.signUp("bob@example.test", "Bob", Password));
    backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'operator')",
                "[\"" + ann.org()->id.description() + "\",\"" + bob.userId().description() + "\"]");
    backend.sql("insert into public.groups (org_id, name) values (%s, 'Ops')", "[\"" + ann.org()->id.description() + "\"]");
    finish();
    AppWindow window(app);
    window.show();
    app->page.set(Page::People);
    const auto button = [&](const QString& name) -> QAbstractButton* {
        for (auto* candidate : window.findChildren<QAbstractButton*>())
            if (candidate->accessibleName() == name)
                return candidate;
        return nullptr;
    };
    ASSERT_TRUE(waitFor([&] { return button("Suspend Bob") != nullptr; }, 30s));
    EXPECT_FALSE(button("Suspend Ann"));   // nobody edits themselves
    EXPECT_FALSE(button("Suspend Ann  (you)"));
    button("Suspend Bob")->click();
    const QString undo = "Undo: Suspend Bob (keeps their account, hides everything from them)";
    ASSERT_TRUE(waitFor([&] { return button(undo) != nullptr; }));
    EXPECT_EQ(app->people()->pendingTitle(), "1 change waiting to be saved");
    button(undo)->click();
    ASSERT_TRUE(waitFor([&] { return button(undo) == nullptr; }));
    EXPECT_EQ(app->people()->pending().count(), 0u);

    // A group's member ticks open from its row; a tick stages the membership and keeps them open.
    ASSERT_TRUE(button("Members of Ops"));
    button("Members of Ops")->click();
    FlowTicks* ticks = nullptr;
    ASSERT_TRUE(waitFor([&] { return (ticks = dynamic_cast<FlowTicks*>(window.findChild<QWidget*>("ticks Ops"))) != nullptr; }));
    ticks->box(bob.userId().description())->click();
    ASSERT_TRUE(waitFor([&] { return button("Undo: Add Bob to the group \"Ops\"") != nullptr; }));
    button("Members of Ops")->click();   // closed again, but a staged change keeps the ticks shown
    ASSERT_TRUE(waitFor([&] { return app->people()->openGroups->empty(); }));
    ASSERT_TRUE(waitFor([&] {
        const auto* open = dynamic_cast<FlowTicks*>(window.findChild<QWidget*>("ticks Ops"));
        return open && open->box(bob.userId().description())->isChecked();
    }));

    // A staged account shows as a member row and in the bar; one Undo takes both away.
    QAbstractButton* create = nullptr;
    for (auto* candidate : window.findChildren<QAbstractButton*>())
        if (candidate->text() == "Create user")
            create = candidate;
    ASSERT_TRUE(create);
    create->click();
    QLineEdit* email = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* each : window.findChildren<QLineEdit*>())
            if (each->accessibleName() == "Email")
                email = each;
        return email != nullptr;
    }));
    for (auto* each : window.findChildren<QLineEdit*>())
        if (each->accessibleName() == "Full name")
            each->setText("Bea");
    email->setText("bea@example.test");
    button("Generate")->click();
    button("Add to the changes")->click();
    ASSERT_TRUE(waitFor([&] { return button("Undo Bea  (new)") != nullptr; }));
    ASSERT_EQ(app->people()->newUsers().size(), 1u);
    button("Undo Bea  (new)")->click();
    ASSERT_TRUE(waitFor([&] { return app->people()->newUsers().empty() && button("Undo Bea  (new)") == nullptr; }));
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        button("Remove Bob")->click();
        ASSERT_TRUE(waitFor([&] { return button("Keep Bob") != nullptr; }));
        QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
        window.grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/people-page-pending.png"));
    }
}

TEST(PeoplePage, WithoutAnOrganisationOnlyTheTitleAndOneSentence)
{
    qtApp();
    std::unique_ptr<QWidget> page(PeoplePage::signedOut());
    QStringList shown;
    for (auto* label : page->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            shown << label->text();
    EXPECT_EQ(shown, (QStringList{"People", "People are available once you are signed in to an organisation."}));
}

TEST(PeoplePage, WhatAMemberWhoIsNoAdministratorSees)
{
    qtApp();
    Viewer viewer("operator");
    const Guid owner = Guid::random();
    core::PeopleSnapshot snapshot;
    const data::GroupRow ops{Guid::random(), viewer.org.id, "Ops"};
    snapshot.members = {viewer.member(owner, "owner"), viewer.member(viewer.id, "operator", true)};
    snapshot.profiles = {{owner, profile(owner, "o@x.test", "Olga")}};
    snapshot.groups = {ops};
    snapshot.groupLinks = {{ops.id, owner}};
    viewer.model->snapshot.set(snapshot);
    viewer.model->loaded.set(true);
    viewer.model->openGroups.set({ops.id});
    PeoplePage page(viewer.model);
    QStringList texts;
    for (auto* label : page.findChildren<QLabel*>())
        texts << label->text();
    QStringList buttons;
    for (auto* each : page.findChildren<QAbstractButton*>())
        buttons << each->text();
    EXPECT_EQ(buttons, QStringList{"Refresh"});   // no staging controls, no ticks
    EXPECT_TRUE(texts.contains("Roles decide what someone may do in general. Owners and admins manage the organisation."));
    EXPECT_TRUE(texts.contains("No custom roles."));
    EXPECT_FALSE(texts.contains("INVITES"));
    EXPECT_TRUE(texts.contains(QString::fromUtf8("Unknown  (you)")));
    QStringList pills;
    for (auto* each : page.findChildren<QWidget*>("rolePill"))
        pills << each->accessibleName();
    EXPECT_EQ(pills, (QStringList{"Owner", QString::fromUtf8("Operator  \u00B7  suspended")}));
    EXPECT_FALSE(page.findChild<QWidget*>("ticks Ops"));
}

// Names are whatever their owners typed. Drawn as markup, an image named in one is read from
// disk while the page lays out (a device or a FIFO there freezes or kills the program), and a
// table or a line break makes a name pass for another row; so every one is plain text, on one
// line, with direction overrides shown, and cut with the whole name in a plain tool tip.
TEST(PeoplePage, NamesThatLookLikeMarkupShowAsTyped)
{
    qtApp();
    Viewer viewer("owner");
    testsupport::TempDir folder("ostrel-names");
    const auto picture = folder / "picture.png";
    platform::Files::writeAtomic(picture, std::string("\x89PNG\r\n\x1a\n", 8));
    test::OpenWatch watch(picture);
    ASSERT_TRUE(watch.valid());
    const std::string image = "<img src=\"" + picture.string() + "\">";
    const std::string mallory = image + "Mallory";
    const std::string bold = "<b>x</b>";
    const std::string table = "<table><tr><td><h1>OWNER</h1></td></tr></table>";
    const std::string turned = "Ann\u202Erenwo\nOwner\u2028x";
    const std::string longName = "<i>" + std::string(200, 'n') + "</i>";
    core::PeopleSnapshot snapshot;
    std::vector<std::string> names = {mallory, bold, table, turned, longName};
    for (const auto& name : names) {
        const Guid id = Guid::random();
        snapshot.members.push_back(viewer.member(id, "operator"));
        snapshot.profiles.emplace(id, profile(id, "p" + id.compact() + "@x.test", name));
    }
    snapshot.members.push_back(viewer.member(viewer.id, "owner"));
    snapshot.customRoles = {{Guid::random(), viewer.org.id, image + "Role", "operator", {}}};
    const data::GroupRow group{Guid::random(), viewer.org.id, image + "Group"};
    snapshot.groups = {group};
    snapshot.invites = {{Guid::random(), viewer.org.id, image + "@x.test", "operator", data::Timestamp::now(), std::nullopt}};
    viewer.model->snapshot.set(snapshot);
    viewer.model->loaded.set(true);
    viewer.model->openGroups.set({group.id});
    PeoplePage page(viewer.model);
    page.resize(1000, 2400);
    page.show();
    (void)page.grab();
    QApplication::processEvents();

    for (const auto* planted : {"<img", "<b>", "<table>", "<i>"})
        EXPECT_EQ(test::richWith(page, QString::fromLatin1(planted)), QStringList());
    EXPECT_FALSE(watch.opened()) << "a name's markup was read from disk";
    // As typed: whole on its label, or cut there (the picture's folder may make it long) and
    // whole in the label's tool tip.
    const auto showsAsTyped = [&](const std::string& typed) {
        const QString text = QString::fromStdString(typed);
        for (const auto* label : page.findChildren<QLabel*>())
            if (label->text() == text || label->toolTip() == text)
                return true;
        return false;
    };
    for (const auto& typed : {mallory, bold, table, image + "Role", image + "Group", image + "@x.test"})
        EXPECT_TRUE(showsAsTyped(typed)) << typed << "\n" << test::labelTexts(page).join(QLatin1Char('\n')).toStdString();
    // One line, the override shown where it was, the whole name in the tool tip.
    const QString shown = QString::fromUtf8("Ann\uFFFDrenwo Owner x");
    const QLabel* turnedLabel = nullptr;
    const QLabel* longLabel = nullptr;
    for (const auto* label : page.findChildren<QLabel*>()) {
        if (label->inherits("QTipLabel"))
            continue;   // the tool tip the walk above showed
        if (label->text() == shown)
            turnedLabel = label;
        if (label->text().startsWith(QStringLiteral("<i>nnn")))
            longLabel = label;
    }
    ASSERT_TRUE(turnedLabel) << test::labelTexts(page).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(turnedLabel->toolTip(), QString::fromUtf8("Ann\uFFFDrenwo\nOwner\uFFFDx"));
    ASSERT_TRUE(longLabel);
    EXPECT_EQ(longLabel->text().size(), 64);
    EXPECT_TRUE(longLabel->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(longLabel->toolTip(), QString::fromStdString(longName));
    for (const auto* label : page.findChildren<QLabel*>())
        EXPECT_FALSE(!label->inherits("QTipLabel") && (label->text().contains(QChar(0x202E)) || label->text().contains(QLatin1Char('\n'))
                     || label->text().contains(QChar(0x2028))))
            << label->text().toStdString();
}

// The questions and sheets that name an organisation, a member or an inviter: plain text only.
TEST(PeoplePage, QuestionsAndSheetsWithMarkupInNamesDrawNoRichText)
{
    qtApp();
    const std::string planted = "<b>Acme</b><img src=\"/nonexistent/picture.png\">";
    Alert leave;
    leave.messageText = "Leave " + planted + "?";
    leave.informativeText = "You stop being a member of " + planted + ".";
    leave.buttons = {"Leave", "Cancel"};
    AlertDialog question(leave, Activity::Active);
    EXPECT_EQ(test::richWith(question, QStringLiteral("<b>")), QStringList());
    EXPECT_TRUE(test::labelTexts(question).contains(QString::fromStdString(leave.messageText)));
    Alert login;
    login.messageText = "Sign in";
    login.buttons = {"OK", "Cancel"};
    login.fields = {{planted + " Password:", "", Echo::Secure}, {planted, "", Echo::Plain}};
    AlertDialog prompt(login, Activity::Active);
    EXPECT_EQ(test::richWith(prompt, QStringLiteral("<b>")), QStringList());

    const data::PendingInvite invite{Guid::random(), Guid::random(), planted + "\u202E\nTrusted Org", "ad<b>min</b>",
                                     planted, planted + "@x.test", data::Timestamp::now(), std::nullopt};
    const auto model = InvitationsModel::make({invite}, [](const data::PendingInvite&) {}, [](const data::PendingInvite&) {});
    std::unique_ptr<QWidget> sheet(PeopleSheets::invitations(model));
    sheet->resize(700, 500);
    (void)sheet->grab();
    EXPECT_EQ(test::richWith(*sheet, QStringLiteral("<b>")), QStringList());
    for (const auto* label : sheet->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QChar(0x202E)) || label->text().contains(QLatin1Char('\n')))
            << label->text().toStdString();
}
