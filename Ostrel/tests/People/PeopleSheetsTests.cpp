// The people sheets' rules as tables, and the sheets driven under the offscreen platform: the
// vault-password check over a real vault, Generate and the create-user checks in order, the
// role sheet's delete question, the tick grid, and the temporary passwords put on the
// clipboard as a secret; a created account and a custom role saved through the real people
// service on the backend stand-in.

#include "QtApp.h"

#include "Ostrel/People/PeopleForms.h"
#include "Ostrel/People/PeopleModel.h"
#include "Ostrel/People/PeopleSheets.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultData.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;
using data::Guid;
using ostrel::app::test::qtApp;
using ostrel::app::test::waitFor;

namespace {

QAbstractButton* button(QWidget& root, const QString& name)
{
    for (auto* each : root.findChildren<QAbstractButton*>())
        if (each->accessibleName() == name || each->text() == name)
            return each;
    return nullptr;
}

QLineEdit* field(QWidget& root, const QString& name)
{
    for (auto* each : root.findChildren<QLineEdit*>())
        if (each->accessibleName() == name)
            return each;
    return nullptr;
}

class Answers : public AlertPresenter {
public:
    std::vector<std::string> asked;
    int answer = 0;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        asked.push_back(alert.messageText + "|" + alert.informativeText);
        AlertAnswer out;
        out.button = answer;
        return out;
    }
};

} // namespace

TEST(CreateUserForm, ChecksInOrder)
{
    CreateUserForm form;
    const data::RoleRow leads{Guid::random(), Guid::random(), "Leads", "operator", {}};
    const data::GroupRow ops{Guid::random(), leads.orgId, "Ops"}, dev{Guid::random(), leads.orgId, "Dev"};
    form.customRoles = {leads};
    form.groups = {ops, dev};
    form.takenEmails = {"Taken@Example.test"};
    const std::string strong = "Lw7pQ2mZ9xKc4tRv8nBs";
    struct Case {
        std::string name, email, password, expected;
    };
    const std::vector<Case> cases = {
        {"", "", "", "Enter their full name."},
        {" Ann ", " ab@ ", strong, "Enter their email address."},
        {"Ann", "a b@x.test", strong, "Enter their email address."},
        {"Ann", "nobody.test", strong, "Enter their email address."},
        {"Ann", "taken@example.TEST", strong, "That email is already a member."},
        {"Ann", "ann@example.test", "", "Enter a password. Use Generate for a strong one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        const auto outcome = form.check(c.name, c.email, c.password, "role:operator", {});
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_EQ(std::get<std::string>(outcome), c.expected);
    }
    const auto outcome = form.check(" Ann Lee\t", "  Ann@Example.TEST ", strong, "custom:" + leads.id.description(), {dev.id, ops.id});
    ASSERT_TRUE(std::holds_alternative<CreateUserForm::Accepted>(outcome));
    const auto& accepted = std::get<CreateUserForm::Accepted>(outcome);
    EXPECT_EQ(accepted.user, (core::NewUser{"ann@example.test", "Ann Lee", strong, "custom:" + leads.id.description(), {ops.id, dev.id}}));
    EXPECT_EQ(accepted.roleLabel, "Leads");
    EXPECT_EQ(form.roles().front().first, "Admin");   // no owner rights
    EXPECT_EQ(form.roles().back().first, "Leads  (custom)");
}

TEST(RoleForm, LinesQuestionAndSave)
{
    RoleForm fresh;
    EXPECT_EQ(fresh.title(), "New role");
    EXPECT_EQ(fresh.memberLine(), "");
    data::RoleRow support{Guid::random(), Guid::random(), "Support", "readonly", {"connect", "bogus", "view"}};
    RoleForm one{support, 1, {}, {}}, two{support, 2, {}, {}}, none{support, 0, {}, {}};
    EXPECT_EQ(one.memberLine(), "1 member has this role; changes apply to them at once.");
    EXPECT_EQ(two.memberLine(), "2 members have this role; changes apply to them at once.");
    EXPECT_EQ(none.deleteQuestion(), "Delete \"Support\"?");
    EXPECT_EQ(two.deleteQuestion(), "Delete \"Support\"? 2 member(s) keep the base role (readonly) but lose these rights.");
    EXPECT_EQ(std::get<std::string>(two.save("  \t ", "readonly", {})), "Give the role a name.");
    const auto saved = std::get<RoleResult>(two.save(" Help desk ", "operator", {"share", "bogus", "view", "connect"}));
    EXPECT_EQ(saved.name, "Help desk");
    EXPECT_EQ(saved.rights, (std::vector<std::string>{"view", "connect", "share"}));   // table order, unknown dropped
}

TEST(PeopleSheets, TicksCreateUserRoleAndTemporaryPasswords)
{
    qtApp();
    const auto answers = std::make_shared<Answers>();
    Prompts::setPresenter(answers);

    // A tick whose set changes nothing stays unticked; each box reports its own id.
    std::vector<std::string> set;
    FlowTicks ticks({{"a", "Same"}, {"b", "Same"}}, [](const std::string&) { return false; },
                    [&](const std::string& id, bool on) { set.push_back(id + (on ? "+" : "-")); });
    ticks.box("b")->click();
    EXPECT_EQ(set, (std::vector<std::string>{"b+"}));
    EXPECT_FALSE(ticks.box("b")->isChecked());

    // Create user: the checks show in the sheet; Generate fills a masked field.
    CreateUserForm form;
    std::optional<core::NewUser> added;
    form.add = [&](core::NewUser user, std::string) { added = std::move(user); };
    form.cancel = [] {};
    std::unique_ptr<QWidget> sheet(PeopleSheets::createUser(form));
    button(*sheet, "Add to the changes")->click();
    auto* error = sheet->findChild<QLabel*>("createUserError");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Enter their full name.");
    field(*sheet, "Full name")->setText("Bea");
    field(*sheet, "Email")->setText("bea@example.test");
    button(*sheet, "Generate")->click();
    auto* password = field(*sheet, "Temporary account password");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    const std::string generated = password->text().toStdString();
    EXPECT_EQ(generated.size(), 20u);
    button(*sheet, "Add to the changes")->click();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->temporaryPassword, generated);
    EXPECT_EQ(error->text(), "Enter their full name.");   // an earlier error stays until the caller closes

    // The role sheet asks before a deletion, from the stored role; declining hands on nothing.
    RoleForm role{data::RoleRow{Guid::random(), Guid::random(), "Support", "readonly", {}}, 2, {}, {}};
    std::vector<bool> results;
    role.done = [&](RoleResult result) { results.push_back(result.remove); };
    role.cancel = [] {};
    std::unique_ptr<QWidget> roleSheet(PeopleSheets::role(role));
    field(*roleSheet, "Role name")->setText("Renamed");
    answers->answer = 1;
    button(*roleSheet, "Delete role")->click();
    EXPECT_TRUE(results.empty());
    answers->answer = 0;
    button(*roleSheet, "Delete role")->click();
    EXPECT_EQ(results, (std::vector<bool>{true}));
    EXPECT_EQ(answers->asked.back(), "Delete role|Delete \"Support\"? 2 member(s) keep the base role (readonly) but lose these rights.");

    // Copy puts exactly that row's password on the clipboard, marked as a secret.
    std::unique_ptr<QWidget> passwords(PeopleSheets::temporaryPasswords(
        {{"a@example.test", "FirstPassword2345678"}, {"b@example.test", "OtherPassword2345678"}}, [] {}));
    button(*passwords, "Copy the temporary password for b@example.test")->click();
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->text(), "OtherPassword2345678");
    EXPECT_EQ(copied->data("x-kde-passwordManagerHint"), "secret");
    Prompts::setPresenter(nullptr);
}

TEST(PeopleSheets, SavingACreatedAccountAndARoleOnTheBackend)
{
    qtApp();
    testsupport::Keyring::running();
    testsupport::Backend backend;
    testsupport::TempDir folder;
    const auto session = std::make_shared<core::AppSession>(data::SupabaseConfig(backend.url(), backend.publishableKey()),
                                                            nullptr, folder / "ann", security::KeyVault::randomBytes(32));
    ASSERT_TRUE(session->signUp("ann@example.test", "Ann", "Correct horse battery 7"));
    session->startNewVault(std::make_shared<vault::VaultData>());
    session->setVaultPassword("Vault password 2024 x");
    session->beginRecoveryKey();
    session->commitNewVault();
    session->createOrg("Acme");
    const auto workspace = std::make_shared<core::Workspace>(*session, "test-computer");
    const auto anchor = std::make_shared<int>(0);   // stands in for the root state the sheets need
    const auto model = PeopleModel::make(std::make_shared<core::PeopleService>(workspace), workspace,
                                         std::reinterpret_pointer_cast<AppState>(anchor));
    std::optional<CreateUserForm> createForm;
    std::optional<RoleForm> roleForm;
    std::optional<ConfirmForm> confirmForm;
    std::vector<CreatedAccount> shown;
    int closed = 0;
    model->sheets.createUser = [&](CreateUserForm form) { createForm = std::move(form); };
    model->sheets.role = [&](RoleForm form) { roleForm = std::move(form); };
    model->sheets.confirm = [&](ConfirmForm form) { confirmForm = std::move(form); };
    model->sheets.created = [&](std::vector<CreatedAccount> list, std::function<void()>) { shown = std::move(list); };
    model->sheets.close = [&] { ++closed; };
    bool loaded = false;
    model->reload([&] { loaded = true; });
    ASSERT_TRUE(waitFor([&] { return loaded; }, 30s));

    model->createUser();
    ASSERT_TRUE(createForm);
    EXPECT_TRUE(createForm->canMakeOwner);
    EXPECT_EQ(createForm->takenEmails, (std::vector<std::string>{"ann@example.test"}));
    const std::string temporary = core::TemporaryPassword::generate(20);
    createForm->add(std::get<CreateUserForm::Accepted>(createForm->check("Bea", "bea@example.test", temporary,
                                                                          "role:readonly", {})).user,
                    "Read-only");
    model->editRole(std::nullopt);
    ASSERT_TRUE(roleForm);
    roleForm->done(RoleResult{false, "Support", "readonly", {"view", "connect"}});
    ASSERT_EQ(model->pending().count(), 2u);
    EXPECT_EQ(model->pending().all()[0].description, "Create Bea (bea@example.test) as Read-only");
    EXPECT_EQ(model->newUsers().size(), 1u);

    // Save asks first; the sheet's own check of the password is the sheets' test's.
    model->save();
    ASSERT_TRUE(confirmForm);
    EXPECT_EQ(confirmForm->message, "You are about to apply 2 changes to who has access. Enter your vault password to confirm.");
    confirmForm->confirmed();
    ASSERT_TRUE(waitFor([&] { return model->status.get() == "Saved 2 changes."; }, 60s)) << model->status.get();
    EXPECT_EQ(model->pending().count(), 0u);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].email, "bea@example.test");
    EXPECT_EQ(shown[0].password, temporary);
    EXPECT_TRUE(model->created().empty());
    EXPECT_EQ(model->snapshot->customRoles.size(), 1u);
    EXPECT_EQ(model->snapshot->members.size(), 2u);
    EXPECT_NE(backend.sql("select name from public.org_roles").find("Support"), std::string::npos);
}

TEST(PeopleSheets, TheVaultPasswordSheetChecksARealVault)
{
    qtApp();
    testsupport::TempDir folder;
    const auto session = std::make_shared<core::AppSession>(data::SupabaseConfig("https://backend.invalid", "k"), nullptr,
                                                            folder.path(), platform::Crypto::randomBytes(32),
                                                            core::AppSession::openVaultFile);
    data::Profile profile;
    profile.userId = Guid::random();
    session->signInLocally(profile, std::nullopt, "owner", platform::Crypto::randomBytes(32));
    session->startNewVault(std::make_shared<vault::VaultData>());
    session->setVaultPassword("Vault password 2024 x");
    session->beginRecoveryKey();
    session->commitNewVault();
    int confirmed = 0;
    std::unique_ptr<QWidget> sheet(PeopleSheets::confirmPassword(session, ConfirmForm{"Save changes", "Sure?", [&] { ++confirmed; }, [] {}}));
    auto* confirm = button(*sheet, "Confirm and save");
    auto* note = sheet->findChild<QLabel*>("confirmNote");
    confirm->click();
    EXPECT_EQ(note->text(), "Enter your vault password.");
    field(*sheet, "Vault password")->setText("wrong password here");
    confirm->click();
    EXPECT_EQ(note->text(), QString::fromUtf8("Checking\u2026"));
    EXPECT_TRUE(field(*sheet, "Vault password")->text().isEmpty());
    EXPECT_FALSE(confirm->isEnabled());
    ASSERT_TRUE(waitFor([&] { return confirm->isEnabled(); }, 30s));
    EXPECT_EQ(note->text(), "That isn't your vault password.");
    field(*sheet, "Vault password")->setText("Vault password 2024 x");
    confirm->click();
    ASSERT_TRUE(waitFor([&] { return confirmed == 1; }, 30s));
}
