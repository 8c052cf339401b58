// Adding and editing accounts through the sheets the accounts model presents, in the demo, and
// the dialogs' rows for the states they show.

#include "QtApp.h"
#include "RecordedAlerts.h"

#include "Ostrel/Accounts/AccountDialogs.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/ServiceCatalog.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

std::unique_ptr<QWidget> presented(AppState& app)
{
    const auto& sheet = app.sheet.get();
    if (!sheet)
        return nullptr;
    const auto* widgetSheet = dynamic_cast<const WidgetSheet*>(sheet->view.get());
    return std::unique_ptr<QWidget>(widgetSheet ? widgetSheet->make() : nullptr);
}

// The controls of one kind: they carry no meta-object of their own, so findChildren can't tell.
template <class T> std::vector<T*> all(QWidget* root)
{
    std::vector<T*> out;
    for (auto* child : root->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<T*>(child))
            out.push_back(found);
    return out;
}

QPushButton* button(QWidget* root, const QString& text)
{
    for (auto* candidate : root->findChildren<QPushButton*>())
        if (candidate->text() == text || candidate->accessibleName() == text)
            return candidate;
    return nullptr;
}

QString title(QWidget* dialog)
{
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("title"));
    return label ? label->text() : QString();
}

QStringList captions(QWidget* root)
{
    QStringList out;
    for (auto* row : all<Labeled>(root))
        out << row->caption()->text();
    return out;
}

void type(PlainField* field, const QString& text)
{
    field->editor()->selectAll();
    QTest::keyClick(field->editor(), Qt::Key_Delete);
    QTest::keyClicks(field->editor(), text);
}

QStringList tiles(QWidget* picker)
{
    QStringList out;
    for (auto* tile : picker->findChildren<QPushButton*>())
        if (tile->objectName().startsWith(QStringLiteral("tile:")))
            out << tile->objectName().mid(5);
    return out;
}

} // namespace

TEST(AccountDialogs, AddAGitAccountWithANewKeyThenEditIt)
{
    qtApp();
    const auto app = AppState::make({"ostrel", "--demo"});
    const auto model = app->accounts();
    ASSERT_TRUE(model);
    model->pickType();
    auto picker = presented(*app);
    ASSERT_TRUE(picker);
    auto* gitTile = button(picker.get(), "Git host");
    ASSERT_TRUE(gitTile);
    gitTile->click();

    auto dialog = presented(*app);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(title(dialog.get()), "Add an account");
    auto* name = all<PlainField>(dialog.get()).front();
    QTest::keyClicks(name->editor(), "Work");   // the host is GitHub's by default
    EXPECT_FALSE(button(dialog.get(), "Copy public key")->isVisibleTo(dialog.get()));
    button(dialog.get(), "Generate a new key")->click();
    EXPECT_TRUE(button(dialog.get(), "Copy public key")->isVisibleTo(dialog.get()));
    button(dialog.get(), "Add account")->click();
    EXPECT_FALSE(app->sheet.get().has_value());   // saved: the sheet closed

    auto& ws = *app->workspace.get();
    ASSERT_EQ(ws.accounts().size(), 1u);
    const auto saved = ws.accounts().front();
    EXPECT_EQ(saved.host, "github.com");
    ASSERT_TRUE(saved.publicKey);
    testsupport::TempDir dir;
    std::ofstream(dir / "key.pub") << *saved.publicKey << "\n";
    const auto read = testsupport::runCommand("ssh-keygen -l -f " + testsupport::shellQuote((dir / "key.pub").string()));
    EXPECT_EQ(read.exitCode, 0);
    const auto secret = ws.accountSecret(saved);
    ASSERT_TRUE(secret && secret->privateKey);

    // Edit: the secret field starts empty, and saving unchanged keeps the secret.
    model->editGit(saved);
    auto edit = presented(*app);
    ASSERT_TRUE(edit);
    EXPECT_EQ(title(edit.get()), "Edit account");
    const auto secrets = all<SecretField>(edit.get());
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_TRUE(secrets[0]->text().isEmpty());
    button(edit.get(), "Save changes")->click();
    EXPECT_FALSE(app->sheet.get().has_value());
    EXPECT_EQ(ws.accountSecret(ws.accounts().front()), secret);

    // A refused form keeps the dialog open with the reason in the danger colour.
    model->editGit(std::nullopt);
    auto empty = presented(*app);
    button(empty.get(), "Add account")->click();
    EXPECT_TRUE(app->sheet.get().has_value());
    auto* note = dynamic_cast<ThemedLabel*>(empty->findChild<QLabel*>(QStringLiteral("note")));
    EXPECT_EQ(note->text(), "Give the account a name, for example Work.");
    EXPECT_EQ(note->color(), ThemeColor(ThemeRole::Danger));

    // Escape cancels.
    QTest::keyClick(empty.get(), Qt::Key_Escape);
    EXPECT_FALSE(app->sheet.get().has_value());
}

TEST(AccountDialogs, SharingIsForAnAdminAddingAnAccount)
{
    qtApp();
    data::AccountRow row;
    row.id = data::Guid::random();
    row.service = "github";
    row.label = "Work";
    row.host = "github.com";
    const struct {
        bool admin;
        bool editing;
        bool enabled;
        QString help;
    } cases[] = {
        {true, false, true, ""},
        {true, true, false, ""},
        {false, false, false, "Only an admin can create shared accounts."},
        {false, true, false, "Only an admin can create shared accounts."},
    };
    for (const auto& c : cases) {
        const auto editing = c.editing ? std::optional(row) : std::nullopt;
        GitAccountDialog dialog(std::make_shared<GitAccountDialogModel>(core::GitAccountForm(editing, std::nullopt, true), c.admin),
                                nullptr, [] {});
        auto* shared = dialog.findChild<QCheckBox*>(QStringLiteral("shared"));
        EXPECT_EQ(shared->isEnabled(), c.enabled) << c.admin << c.editing;
        EXPECT_EQ(shared->toolTip(), c.help);
        EXPECT_EQ(dialog.width(), 600);
    }
    row.service = "mcp";
    ServiceAccountDialog connector(
        std::make_shared<ServiceAccountDialogModel>(core::ServiceAccountForm("mcp", std::nullopt, std::nullopt, true), false),
        nullptr, [] {});
    EXPECT_EQ(connector.findChild<QCheckBox*>(QStringLiteral("shared"))->toolTip(), "Only an admin can create shared logins.");
}

TEST(AccountDialogs, KeyButtonsFollowTheKey)
{
    qtApp();
    auto model = std::make_shared<GitAccountDialogModel>(core::GitAccountForm(std::nullopt, std::nullopt, true), false);
    GitAccountDialog dialog(model, nullptr, [] {});
    auto* keyInfo = dialog.findChild<QLabel*>(QStringLiteral("keyInfo"));
    const QString none = QStringLiteral("No SSH key. Generate one, or import an existing Ed25519 key, to use this account over SSH.");
    const auto extras = {"Copy public key", "Add it on the host", "Remove key"};
    auto shown = [&](const char* title) { return button(&dialog, title)->isVisibleTo(&dialog); };
    EXPECT_EQ(keyInfo->text(), none);
    for (const char* title : extras)
        EXPECT_FALSE(shown(title)) << title;
    button(&dialog, "Generate a new key")->click();
    EXPECT_NE(keyInfo->text(), none);
    for (const char* title : extras)
        EXPECT_TRUE(shown(title)) << title;
    EXPECT_EQ(dynamic_cast<ThemedLabel*>(dialog.findChild<QLabel*>(QStringLiteral("note")))->text(),
              "Key made. Copy the public key to the host, then save the account.");
    button(&dialog, "Remove key")->click();
    EXPECT_EQ(keyInfo->text(), none);
    for (const char* title : extras)
        EXPECT_FALSE(shown(title)) << title;
}

TEST(AccountDialogs, ReturnConfirmsExceptInTheLinesAndEscapeCancels)
{
    qtApp();
    auto model = std::make_shared<ServiceAccountDialogModel>(
        core::ServiceAccountForm("mcp", std::nullopt, std::nullopt, true), false);
    std::vector<core::AccountDraft> saved;
    int cancels = 0;
    ServiceAccountDialog dialog(
        model,
        [&](const core::AccountDraft& draft) -> std::optional<std::string> {
            saved.push_back(draft);
            return std::nullopt;
        },
        [&] { ++cancels; });
    const auto fields = all<PlainField>(&dialog);
    ASSERT_EQ(fields.size(), 2u);   // the name, the address
    QTest::keyClicks(fields[0]->editor(), "Tools");
    QTest::keyClicks(fields[1]->editor(), "https://mcp.example/mcp");
    auto* env = all<LinesField>(&dialog).front()->editor();
    QTest::keyClicks(env, "A=1");
    QTest::keyClick(env, Qt::Key_Return);   // a new line, not a save
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(model->form->envText, "A=1\n");
    QTest::keyClick(fields[1]->editor(), Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].label, "Tools");
    EXPECT_EQ(saved[0].host, "https://mcp.example/mcp");
    // Escape over the typed form asks before it throws it away; "Close without saving" cancels.
    const auto alerts = std::make_shared<RecordedAlerts>(0);
    const PresentedBy presented(alerts);
    QTest::keyClick(fields[0]->editor(), Qt::Key_Escape);
    ASSERT_EQ(alerts->asked.size(), 1u);
    EXPECT_EQ(alerts->asked[0].messageText, "Unsaved changes");
    EXPECT_EQ(cancels, 1);
}

TEST(AccountDialogs, ConnectorRowsAndTheSavedMask)
{
    qtApp();
    ServiceAccountDialog fresh(
        std::make_shared<ServiceAccountDialogModel>(core::ServiceAccountForm("mcp", std::nullopt, std::nullopt, true), true),
        nullptr, [] {});
    EXPECT_EQ(title(&fresh), "Add MCP connector");
    EXPECT_TRUE(button(&fresh, "Add"));
    EXPECT_EQ(fresh.width(), 580);
    EXPECT_TRUE(captions(&fresh).contains("Access token (optional)"));
    EXPECT_EQ(all<Choice>(&fresh).front()->currentText(), "Web address (URL)");
    for (auto* field : fresh.findChildren<QLineEdit*>())
        EXPECT_TRUE(field->text().isEmpty());

    data::AccountRow row;
    row.id = data::Guid::random();
    row.service = "mcp";
    row.label = "Tools";
    row.host = "https://mcp.example/mcp";
    core::AccountSecret secret;
    secret.token = "bearer-secret";
    secret.env = std::vector<core::EnvPair>{{"API_KEY", "one"}, {"REGION", "two"}};
    ServiceAccountDialog edit(
        std::make_shared<ServiceAccountDialogModel>(core::ServiceAccountForm("mcp", row, secret, true), true), nullptr, [] {});
    EXPECT_TRUE(captions(&edit).contains("Access token (saved: type a new one to replace it)"));
    EXPECT_EQ(all<SecretField>(&edit).front()->text(), "");
    const QString env = all<LinesField>(&edit).front()->text();
    EXPECT_EQ(env, QString::fromUtf8("API_KEY=\u2022\u2022\u2022\u2022\nREGION=\u2022\u2022\u2022\u2022"));
    EXPECT_FALSE(env.contains("one"));
}

TEST(AccountDialogs, ServiceRowsFollowTheCatalogueRow)
{
    qtApp();
    data::CatalogTable table;
    table.categoryOrder = {"Cloud"};
    data::ServiceKind full;
    full.id = "full";
    full.name = "Full";
    full.category = "Cloud";
    full.cli = "fullctl";
    full.fields = {data::ServiceField{.env = "FULL_KEY", .label = "Key", .file = "json"},
                   data::ServiceField{.env = "FULL_REGION", .label = "Region", .kind = data::FieldKind::Choice,
                                      .choices = {{"eu", "Europe"}, {"us", "America"}}}};
    full.tokenPage = "https://full.example/keys";
    full.modes = data::ModeSpec{{"t_"}, {"l_"}};
    data::ServiceKind bare = full;
    bare.id = "bare";
    bare.fields = {data::ServiceField{.env = "BARE_TOKEN", .label = "Token"}};
    bare.tokenPage.reset();
    bare.modes.reset();
    table.services = {full, bare};
    data::ServiceCatalog::setTableForTests(table);
    auto dialogFor = [](const std::string& id) {
        return std::make_unique<ServiceAccountDialog>(
            std::make_shared<ServiceAccountDialogModel>(core::ServiceAccountForm(id, std::nullopt, std::nullopt, true), false),
            nullptr, [] {});
    };
    auto withAll = dialogFor("full");
    EXPECT_EQ(captions(withAll.get()), (QStringList{"Name (for example Work or Client A)", "Test account or Live account (required)",
                                                    "Key", "Region"}));
    EXPECT_TRUE(button(withAll.get(), "Choose key file for Key"));
    EXPECT_TRUE(button(withAll.get(), "Open the page where you create it"));
    auto plain = dialogFor("bare");
    EXPECT_EQ(captions(plain.get()), (QStringList{"Name (for example Work or Client A)", "Token"}));
    EXPECT_FALSE(button(plain.get(), "Open the page where you create it"));
    auto unknown = dialogFor("nobody-knows");
    EXPECT_EQ(captions(unknown.get()), QStringList{"Name (for example Work or Client A)"});

    // The note wins over the info; a warning first press is drawn as a problem.
    auto* model = withAll->model().get();
    model->info.set("a hint");
    auto* note = dynamic_cast<ThemedLabel*>(withAll->findChild<QLabel*>(QStringLiteral("note")));
    EXPECT_EQ(note->text(), "a hint");
    EXPECT_EQ(note->color(), ThemeColor(ThemeRole::Muted));
    model->note.set("a problem");
    EXPECT_EQ(note->text(), "a problem");
    EXPECT_EQ(note->color(), ThemeColor(ThemeRole::Danger));
    data::ServiceCatalog::setTableForTests(std::nullopt);
}

TEST(AccountDialogs, PickerSearchesAndItsEmptyState)
{
    qtApp();
    std::vector<std::string> picked;
    int cancels = 0;
    AccountTypePicker picker([&](const std::string& id) { picked.push_back(id); }, [&] { ++cancels; });
    EXPECT_EQ(picker.width(), 720);
    const auto everything = tiles(&picker);
    ASSERT_GE(everything.size(), 3);
    EXPECT_EQ(everything[0], "git");
    EXPECT_EQ(everything[1], "mcp");
    auto* search = all<PlainField>(&picker).front();
    type(search, "  HUGGING ");
    EXPECT_EQ(tiles(&picker), QStringList{"huggingface"});
    type(search, "doctl");   // a tool's name
    EXPECT_EQ(tiles(&picker), QStringList{"digitalocean"});
    type(search, "no such service anywhere");
    EXPECT_TRUE(tiles(&picker).isEmpty());
    EXPECT_TRUE(picker.findChild<QLabel*>(QStringLiteral("empty")));
    // It credited logos that none of the tiles shows.
    for (auto* label : picker.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("Logos")) << label->text().toStdString();
    type(search, "");
    button(&picker, "MCP connector")->click();
    EXPECT_EQ(picked, std::vector<std::string>{"mcp"});
    QTest::keyClick(&picker, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

namespace {

// Shows `widget` on the X server and keeps a picture of it under the build's test artefacts.
QImage shoot(QWidget& widget, const QString& name)
{
    widget.show();
    EXPECT_TRUE(waitFor([&] { return widget.windowHandle() && widget.windowHandle()->isExposed(); }));
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    const QImage shot = widget.grab().toImage();
    EXPECT_TRUE(shot.save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/") + name + ".png"));
    return shot;
}

} // namespace

TEST(AccountDialogs, CopyingThePublicKeyReachesTheClipboardOnAScreen)
{
    qtApp();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    auto model = std::make_shared<GitAccountDialogModel>(core::GitAccountForm(std::nullopt, std::nullopt, true), false);
    GitAccountDialog dialog(model, nullptr, [] {});
    dialog.show();
    QGuiApplication::clipboard()->setText(QStringLiteral("held before"));
    QTest::mouseClick(button(&dialog, "Generate a new key"), Qt::LeftButton);
    ASSERT_TRUE(model->form->publicKey);
    QTest::mouseClick(button(&dialog, "Copy public key"), Qt::LeftButton);
    const QString line = QString::fromStdString(*model->form->publicKey);
    EXPECT_TRUE(waitFor([&] { return QGuiApplication::clipboard()->text() == line; }));
    EXPECT_EQ(*model->note, "Public key copied.");
}

TEST(AccountDialogs, PickerAndBothDialogsOnAScreen)
{
    qtApp();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    AccountTypePicker picker([](const std::string&) {}, [] {});
    const QImage pickerShot = shoot(picker, QStringLiteral("account-type-picker"));
    EXPECT_EQ(pickerShot.width(), 720 * pickerShot.devicePixelRatio());
    EXPECT_EQ(pickerShot.pixelColor(3, 3).rgb(), Theme::panel().rgb());
    // The git tile's badge is the accent colour, with a white mark in its middle.
    auto* gitTile = button(&picker, "Git host");
    ASSERT_TRUE(gitTile);
    const QImage tile = gitTile->grab().toImage();
    const double ratio = tile.devicePixelRatio();
    const QColor badge = tile.pixelColor(int(tile.width() / 2 - 15 * ratio), int(12 * ratio));
    EXPECT_LT(std::abs(badge.hue() - Theme::accent().hue()), 12) << badge.name().toStdString();
    bool white = false;
    for (int dx = -6; dx <= 6 && !white; ++dx)
        for (int dy = -6; dy <= 6 && !white; ++dy)
            white = tile.pixelColor(int(tile.width() / 2 + dx * ratio), int((10 + 19 + dy) * ratio)).lightness() > 240;
    EXPECT_TRUE(white);

    auto git = std::make_shared<GitAccountDialogModel>(core::GitAccountForm(std::nullopt, std::nullopt, true), true);
    git->generate();
    GitAccountDialog gitDialog(git, nullptr, [] {});
    const QImage gitShot = shoot(gitDialog, QStringLiteral("git-account-dialog"));
    EXPECT_EQ(gitShot.width(), 600 * gitShot.devicePixelRatio());
    EXPECT_EQ(gitShot.pixelColor(3, 3).rgb(), Theme::panel().rgb());
    // The rows scroll past 560; the title, note and buttons stay in view.
    auto* scroll = gitDialog.findChild<QScrollArea*>();
    EXPECT_LE(scroll->height(), 560);
    EXPECT_TRUE(button(&gitDialog, "Add account")->isVisible());

    auto service = std::make_shared<ServiceAccountDialogModel>(
        core::ServiceAccountForm("stripe", std::nullopt, std::nullopt, true), false);
    service->info.set("Path filled in. Ostrel uses the file where it is, so keep it there.");
    ServiceAccountDialog serviceDialog(service, nullptr, [] {});
    const QImage serviceShot = shoot(serviceDialog, QStringLiteral("service-account-dialog"));
    EXPECT_EQ(serviceShot.width(), 580 * serviceShot.devicePixelRatio());
    EXPECT_EQ(serviceShot.pixelColor(3, 3).rgb(), Theme::panel().rgb());
}
