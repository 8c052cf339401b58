// The sign-in window on screen (offscreen), over the root state made on a configuration that
// names the backend stand-in: typing through a sign-up to the main view, what busy and the
// model's flags do to the card, a vault received from a real sending side, the change-password
// sheet from the sidebar, and the provider marks' pixels.

#include "QtApp.h"
#include "LayoutFaults.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/SignIn/ChangePasswordDialog.h"
#include "Ostrel/SignIn/ProviderMarks.h"
#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/SignIn/SignInView.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Backups/PcTransfer.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelAppCore/VaultCopy/TransferOriginModel.h"
#include "OstrelPairing/IPAddr.h"
#include "OstrelPairing/MonotonicClock.h"
#include "OstrelPairing/PcDiscovery.h"
#include "OstrelPlatform/Files.h"
#include "OstrelVault/VaultData.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <QCheckBox>
#include <QDir>
#include <QWindow>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <deque>

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;
using ostrel::app::test::layoutFaults;
using ostrel::app::test::qtApp;
using ostrel::app::test::waitFor;

namespace {

const std::string AccountPassword = "Correct horse battery 7";
const std::string VaultPassword = "Vault password 2024 x";

class Alerts : public AlertPresenter {
public:
    std::deque<size_t> presses;
    std::vector<std::string> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert.messageText + "|" + alert.informativeText);
        AlertAnswer answer;
        if (!presses.empty()) {
            answer.button = presses.front();
            presses.pop_front();
        } else {
            answer.button = 0;
        }
        return answer;
    }
};

// A child of one of our own widget types (which carry no meta-object of their own, so
// findChild would take any widget for one).
template <class T> T* child(QObject* root)
{
    T* hidden = nullptr;
    for (auto* widget : root->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<T*>(widget)) {
            // A sheet closed a moment ago may wait for its deletion beside the one shown.
            if (found->isVisible())
                return found;
            hidden = hidden ? hidden : found;
        }
    return hidden;
}

QLineEdit* field(QWidget* root, const QString& title)
{
    for (auto* editor : root->findChildren<QLineEdit*>())
        if (editor->accessibleName() == title)
            return editor;
    return nullptr;
}

QAbstractButton* button(QWidget* root, const QString& text)
{
    for (auto* candidate : root->findChildren<QAbstractButton*>())
        if (candidate->text() == text || candidate->accessibleName() == text)
            return candidate;
    return nullptr;
}

class SignInWindow : public ::testing::Test {
protected:
    SignInWindow()
    {
        qtApp();
        Prompts::setPresenter(alerts);
        testsupport::Keyring::running();
        platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                                   + backend.publishableKey() + R"("})");
    }
    ~SignInWindow() override
    {
        window.reset();
        Prompts::setPresenter(nullptr);
    }
    void open(AppParts parts = AppParts::standard())
    {
        ConfigSearch search;
        search.configFolder = config.path();
        app = AppState::make({"ostrel"}, std::move(parts), search);
        ASSERT_TRUE(waitFor([&] { return !app->waitingForKeyring.get(); }, std::chrono::seconds(60)));
        window = std::make_unique<AppWindow>(app);
        window->show();
    }
    SignInView* view() const { return dynamic_cast<SignInView*>(window->content()); }
    SignInModel& model() const { return *std::dynamic_pointer_cast<SignInModel>(app->signIn.get()); }
    // Waits for the flow to end in `mode`, with the card rebuilt for it.
    void expectMode(SignInMode mode)
    {
        ASSERT_TRUE(waitFor([&] { return !model().flowsRunning() && model().mode.get() == mode; }, 60s))
            << static_cast<int>(model().mode.get()) << " " << model().note.get();
        ASSERT_TRUE(waitFor([&] {
            return view() && view()->shownMode() == mode
                && view()->primaryButton()->text().toStdString() == model().submitTitle();
        }));
    }
    void type(const QString& title, const std::string& text, bool submit = false)
    {
        QLineEdit* editor = field(view(), title);
        ASSERT_TRUE(editor) << title.toStdString();
        QTest::keyClicks(editor, QString::fromStdString(text));
        if (submit)
            QTest::keyClick(editor, Qt::Key_Return);
    }
    // From the first screen to the new vault's choices, by typing.
    void signUpToVaultNew(const std::string& email)
    {
        ASSERT_TRUE(view());
        QTest::mouseClick(view()->switchButton(), Qt::LeftButton);
        expectMode(SignInMode::Create);
        type("Your name", "Ann");
        type("Email", email);
        type("Account password", AccountPassword);
        type("Account password again", AccountPassword, true);
        // While the account is made the form waits, but the switch link does not.
        ASSERT_TRUE(waitFor([&] { return !view()->formArea()->isEnabled() || !model().flowsRunning(); }));
        if (model().flowsRunning()) {
            EXPECT_TRUE(view()->switchButton()->isEnabled());
        }
        expectMode(SignInMode::VaultNew);
    }
    // From the vault password to the organisation screen.
    void setVaultPassword()
    {
        expectMode(SignInMode::VaultSetup);
        type("Vault password", VaultPassword);
        type("Vault password again", VaultPassword, true);
        expectMode(SignInMode::Recovery);
        auto* saved = view()->findChild<QCheckBox*>("savedTicked");
        ASSERT_TRUE(saved);
        EXPECT_FALSE(saved->isEnabled());
        EXPECT_FALSE(view()->primaryButton()->isEnabled() && model().savedTicked.get());
        model().copySecret = [this](const std::string& text) { copied = text; };
        QTest::mouseClick(button(view(), "Copy"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] {
            auto* box = view()->findChild<QCheckBox*>("savedTicked");
            return box && box->isEnabled();
        }));
        EXPECT_EQ(copied, model().recoveryKey.get());
        view()->findChild<QCheckBox*>("savedTicked")->click();
        ASSERT_TRUE(waitFor([&] { return view()->primaryButton()->isEnabled(); }));
        QTest::mouseClick(view()->primaryButton(), Qt::LeftButton);
        expectMode(SignInMode::Org);
    }

    std::shared_ptr<Alerts> alerts = std::make_shared<Alerts>();
    testsupport::Backend backend;
    testsupport::TempDir config;
    std::shared_ptr<AppState> app;
    std::unique_ptr<AppWindow> window;
    std::string copied;
};

} // namespace

TEST_F(SignInWindow, TypingTakesANewPersonToTheMainView)
{
    open();
    ASSERT_TRUE(view());
    EXPECT_EQ(view()->card()->width(), SignInView::CardWidth);
    // The first screen: e-mail and password, the ways in, no terms notice.
    EXPECT_TRUE(button(view(), "Forgot your account password?"));
    EXPECT_TRUE(button(view(), "Sign in with your organisation (SSO)"));
    EXPECT_FALSE(view()->findChild<QLabel*>("terms"));
    signUpToVaultNew("ann@example.test");
    QTest::mouseClick(view()->primaryButton(), Qt::LeftButton);   // "Start with an empty vault"
    setVaultPassword();
    type("Organisation name", "Acme", true);
    ASSERT_TRUE(waitFor([&] { return app->signedIn.get(); }, 60s)) << model().note.get();
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<MainView*>(window->content()) != nullptr; }));
    EXPECT_EQ(app->session->org()->name, "Acme");
}

TEST_F(SignInWindow, TheCardFollowsTheModelsFlags)
{
    open();
    auto& m = model();
    // Where the e-mail and password go is named on the forms that send them, so a settings file
    // that points at someone else's backend shows.
    const auto backendLine = [&] {
        auto* label = view()->findChild<QLabel*>("backendHost");
        return label && label->isVisibleTo(view()) ? label->text().toStdString() : std::string();
    };
    const std::string host = backend.url().substr(std::string_view("http://").size());
    ASSERT_TRUE(waitFor([&] { return backendLine() == "Your account is on " + host + "."; })) << backendLine();
    m.show(SignInMode::VaultSetup);
    ASSERT_TRUE(waitFor([&] { return backendLine().empty(); }));
    // The create screen shows the terms with their two links to the site, and no passkey.
    m.show(SignInMode::Create);
    ASSERT_TRUE(waitFor([&] { return view()->findChild<QLabel*>("terms") != nullptr; }));
    const QString terms = view()->findChild<QLabel*>("terms")->text();
    EXPECT_TRUE(terms.contains("href=\"https://ostrel.invalid/terms\""));
    EXPECT_TRUE(terms.contains("href=\"https://ostrel.invalid/privacy\""));
    EXPECT_FALSE(button(view(), "Sign in with a passkey"));

    // Busy: the form waits, the switch link does not; the note line comes and goes.
    m.busy.set(true);
    ASSERT_TRUE(waitFor([&] { return !view()->formArea()->isEnabled(); }));
    EXPECT_TRUE(view()->switchButton()->isEnabled());
    EXPECT_FALSE(button(view(), "Continue with GitHub")->isEnabled());
    m.busy.set(false);
    m.note.set("Something to say.");
    ASSERT_TRUE(waitFor([&] { return view()->formArea()->isEnabled(); }));
    EXPECT_TRUE(view()->findChildren<QLabel*>().size() > 0);

    // An invitation's names are the inviter's own choice: shown as the letters they are.
    m.invitation.set(data::PendingInvite{data::Guid::random(), data::Guid::random(), "<img src=x>Acme", "operator",
                                         "<b>IT</b>", "it@example.test", data::Timestamp::now(), std::nullopt});
    m.show(SignInMode::Invitation);
    ASSERT_TRUE(waitFor([&] { return view()->shownMode() == SignInMode::Invitation; }));
    int literal = 0;
    for (auto* label : view()->findChildren<QLabel*>())
        if (label->text().contains("<img src=x>Acme")) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            ++literal;
        }
    EXPECT_EQ(literal, 2);   // the heading and the sentence below it

    // The reset screen's optional code goes once the link is confirmed.
    m.show(SignInMode::ResetCode);
    ASSERT_TRUE(waitFor([&] { return field(view(), "6-digit code from the email (optional)") != nullptr; }));
    m.linkConfirmed.set(true);
    ASSERT_TRUE(waitFor([&] { return field(view(), "6-digit code from the email (optional)") == nullptr; }));
    EXPECT_TRUE(field(view(), "New account password again"));

    // The second step: what the account has decides the pieces; the toggle swaps them.
    m.hasPasskey.set(true);
    m.hasTotp.set(false);
    m.show(SignInMode::SecondFactor);
    ASSERT_TRUE(waitFor([&] { return view()->findChild<QAbstractButton*>("usePasskey") != nullptr; }));
    EXPECT_FALSE(field(view(), "6-digit code from your authenticator app"));
    m.hasTotp.set(true);
    ASSERT_TRUE(waitFor([&] { return field(view(), "6-digit code from your authenticator app") != nullptr; }));
    QTest::mouseClick(view()->findChild<QAbstractButton*>("toggleRecoveryCode"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return field(view(), "Recovery code") != nullptr; }));
    EXPECT_FALSE(view()->findChild<QAbstractButton*>("usePasskey"));
    EXPECT_EQ(view()->primaryButton()->text(), "Use recovery code");

    // A browser sign-in waiting: the switch link is "Cancel" alone.
    m.googleWaiting.set(true);
    ASSERT_TRUE(waitFor([&] { return view()->switchButton()->text() == "Cancel"; }));

    // "Start a new vault?": cancelling changes nothing; continuing shows the vault password.
    m.googleWaiting.set(false);
    m.show(SignInMode::VaultRecover, "kept");
    ASSERT_TRUE(waitFor([&] { return button(view(), "I don't have it: start a new vault") != nullptr; }));
    alerts->presses = {1};
    button(view(), "I don't have it: start a new vault")->click();
    EXPECT_EQ(m.mode.get(), SignInMode::VaultRecover);
    EXPECT_EQ(m.note.get(), "kept");
    alerts->presses = {0};
    ASSERT_TRUE(waitFor([&] { return button(view(), "I don't have it: start a new vault") != nullptr; }));
    button(view(), "I don't have it: start a new vault")->click();
    EXPECT_EQ(m.mode.get(), SignInMode::VaultSetup);
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[0].substr(0, 18), "Start a new vault?");
}

TEST_F(SignInWindow, AVaultReceivedFromAnotherComputerBecomesTheNewVault)
{
    open();
    signUpToVaultNew("ann@example.test");
    const std::string account = app->session->userId().description();

    // The other computer: a vault of its own with one setting, offered on loopback.
    testsupport::TempDir other;
    auto contents = std::make_shared<vault::VaultData>();
    contents->settings["marker.from"] = "office";
    const auto store = vault::VaultStore::create(other / "vault.ovault", contents, security::KeyVault::randomBytes(32),
                                                 security::KeyVault::newRecoveryKey());
    pairing::TransferOptions options;
    options.allowLoopback = true;
    options.announce = false;
    const auto origin = std::make_shared<core::TransferOriginModel>(core::TransferOriginModel::holdingWeakly(store),
                                                                    account, "Office PC", options,
                                                                    [](const pairing::TransferAudit&) {});
    origin->begin();
    ASSERT_TRUE(waitFor([&] { return std::holds_alternative<core::TransferOriginModel::Waiting>(origin->phase()); }));

    // This computer: the receiving side in the window's sheet; pressed twice, one sheet.
    auto& m = model();
    const auto discovery = pairing::PcDiscovery::make(std::make_shared<pairing::SystemMonotonicClock>(), true, 0,
                                                      *pairing::IPAddr::parse("127.0.0.1"));
    m.openTransfer(options, discovery);
    const auto first = m.transfer.get();
    m.openTransfer(options, discovery);
    EXPECT_EQ(m.transfer.get(), first);
    ASSERT_TRUE(waitFor([&] { return view()->transferSheet() && view()->transferSheet()->isVisible(); }));
    auto* dialog = child<TransferDestinationDialog>(view()->transferSheet());
    ASSERT_TRUE(dialog);
    QTest::keyClicks(dialog->addressField()->editor(), QString("127.0.0.1:%1").arg(origin->listeningPort()));
    QTest::keyClicks(dialog->pinField()->editor(), QString::fromStdString(origin->pin()));
    ASSERT_TRUE(dialog->startButton());
    dialog->startButton()->click();
    ASSERT_TRUE(waitFor([&] { return std::holds_alternative<core::TransferOriginModel::Asking>(origin->phase()); }, 30s))
        << m.transfer.get()->message();
    origin->allow();

    // Arrived: the sheet is gone, the vault password comes next with the note for a copy.
    ASSERT_TRUE(waitFor([&] { return m.mode.get() == SignInMode::VaultSetup && !m.transfer.get(); }, 30s)) << m.note.get();
    ASSERT_TRUE(waitFor([&] { return !view()->transferSheet(); }));
    EXPECT_EQ(m.newSource, NewVaultSource::Transfer);
    ASSERT_TRUE(m.receipt);
    const auto receipt = m.receipt;
    EXPECT_FALSE(receipt->contents().empty());
    EXPECT_EQ(app->session->pendingTransferAudit().size(), 1u);
    setVaultPassword();

    // Committed: the vault holds what the other computer sent; the receipt's bytes are zeros.
    EXPECT_FALSE(m.receipt);
    EXPECT_TRUE(std::all_of(receipt->contents().begin(), receipt->contents().end(), [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(app->session->vaultStatus(), core::VaultStatus::Open);
    EXPECT_EQ(app->session->vault()->data()->settings.at("marker.from"), "office");
    origin->close();
}

TEST_F(SignInWindow, ChangePasswordSheetFromTheSidebar)
{
    std::function<void()> finish;
    AppParts parts = AppParts::standard();
    parts.makeSignIn = [&](AppState&, std::function<void()> finished) {
        finish = std::move(finished);
        return std::make_shared<SignInFlow>();
    };
    parts.features.clear();
    open(parts);
    auto& session = *app->session;
    ASSERT_TRUE(session.signUp("ann@example.test", "Ann", AccountPassword));
    session.startNewVault(std::make_shared<vault::VaultData>());
    session.setVaultPassword(VaultPassword);
    session.beginRecoveryKey();
    session.commitNewVault();
    finish();
    ASSERT_TRUE(waitFor([&] { return dynamic_cast<MainView*>(window->content()) != nullptr; }));

    // The sidebar's account menu (looked up each time: the main view may have been rebuilt).
    const auto chooseChangeVaultPassword = [&] {
        QToolButton* account = nullptr;
        for (auto* candidate : window->findChildren<QToolButton*>())
            if (candidate->accessibleName() == "Account" && candidate->menu())
                account = candidate;
        ASSERT_TRUE(account);
        QAction* entry = nullptr;
        for (auto* action : account->menu()->actions())
            if (action->text() == QString::fromUtf8("Change vault password\u2026"))
                entry = action;
        ASSERT_TRUE(entry);
        entry->trigger();
    };
    chooseChangeVaultPassword();
    ASSERT_TRUE(app->sheet.get());
    ChangePasswordDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = child<ChangePasswordDialog>(window.get())) != nullptr; }));

    const auto attempt = [&](const std::string& current, const std::string& fresh, const std::string& again) {
        dialog->currentField()->setText(QString::fromStdString(current));
        dialog->freshField()->setText(QString::fromStdString(fresh));
        dialog->againField()->setText(QString::fromStdString(again));
        QTest::keyClick(dialog->againField()->editor(), Qt::Key_Return);
        return dialog->frame()->statusLabel()->text().toStdString();
    };
    // The checks, in order: each stops before anything is sent.
    EXPECT_EQ(attempt("", "", ""), "Enter your current vault password.");
    EXPECT_NE(attempt(VaultPassword, "short", "other"), "The two new passwords don't match.");
    EXPECT_EQ(attempt(VaultPassword, "New vault password 99", "New vault password 98"), "The two new passwords don't match.");
    EXPECT_EQ(attempt(VaultPassword, VaultPassword, VaultPassword), "The new password is the same as the current one.");
    // A wrong current password comes back from the session; the sheet stays, ready again.
    EXPECT_EQ(attempt("Not the vault password 1", "New vault password 99", "New vault password 99"), "Changing…");
    // Escape does not close the sheet while the change runs.
    QTest::keyClick(dialog->againField()->editor(), Qt::Key_Escape);
    EXPECT_TRUE(app->sheet.get());
    ASSERT_TRUE(waitFor([&] { return !dialog->busy(); }, 60s));
    EXPECT_EQ(dialog->frame()->statusLabel()->text(), "The current vault password isn't right.");

    attempt(VaultPassword, "New vault password 99", "New vault password 99");
    ASSERT_TRUE(waitFor([&] { return !app->sheet.get(); }, 60s));
    ASSERT_FALSE(alerts->shown.empty());
    EXPECT_EQ(alerts->shown.back(), "Ostrel|Your vault password was changed.");
    EXPECT_TRUE(session.verifyVaultPassword("New vault password 99"));

    // Opened again: empty, and Escape closes it.
    chooseChangeVaultPassword();
    ASSERT_TRUE(waitFor([&] {
        dialog = child<ChangePasswordDialog>(window.get());
        return dialog && dialog->isVisible() && dialog->currentField()->text().isEmpty();
    }));
    QTest::keyClick(dialog->currentField()->editor(), Qt::Key_Escape);
    EXPECT_FALSE(app->sheet.get());
}

TEST(ProviderMarks, PixelsAtTwoSizes)
{
    qtApp();
    const auto pixel = [](QWidget& mark, double x, double y) {
        QImage image(mark.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        mark.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image.pixelColor(static_cast<int>(x * image.width()), static_cast<int>(y * image.height()));
    };
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40
            && a.alpha() > 200;
    };
    for (int size : {16, 48}) {
        SCOPED_TRACE(size);
        MicrosoftMark microsoft(size);
        EXPECT_EQ(microsoft.size(), QSize(size, size));
        EXPECT_TRUE(near(pixel(microsoft, 0.3, 0.3), QColor(0xF2, 0x50, 0x22)));
        EXPECT_TRUE(near(pixel(microsoft, 0.7, 0.3), QColor(0x7F, 0xBA, 0x00)));
        EXPECT_TRUE(near(pixel(microsoft, 0.3, 0.7), QColor(0x00, 0xA4, 0xEF)));
        EXPECT_TRUE(near(pixel(microsoft, 0.7, 0.7), QColor(0xFF, 0xB9, 0x00)));
        EXPECT_LT(pixel(microsoft, 0.02, 0.02).alpha(), 30);   // the margin round the squares
        EXPECT_LT(pixel(microsoft, 0.5, 0.5).alpha(), 160);    // the gap between them

        GoogleMark google(size);
        EXPECT_TRUE(near(pixel(google, 0.8, 0.48), QColor(0x42, 0x85, 0xF4)));   // the bar
        EXPECT_TRUE(near(pixel(google, 0.5, 0.9), QColor(0x34, 0xA8, 0x53)));    // the bottom
        EXPECT_TRUE(near(pixel(google, 0.1, 0.5), QColor(0xFB, 0xBC, 0x05)));    // the left
        EXPECT_TRUE(near(pixel(google, 0.5, 0.1), QColor(0xEA, 0x43, 0x35)));    // the top
        EXPECT_LT(pixel(google, 0.38, 0.5).alpha(), 100);   // the hollow left of the bar
    }
}

TEST(SvgPath, CommandsOfTheGrammar)
{
    struct Case {
        const char* text;
        QRectF bounds;
        int elements;
    };
    const std::vector<Case> cases = {
        {"M10 10 20 20 30 10", QRectF(10, 10, 20, 10), 3},
        {"m10 10 20 20", QRectF(10, 10, 20, 20), 2},
        {"M0 0H10V5h-5v5z", QRectF(0, 0, 10, 10), 6},
        {"M0,0L1-2", QRectF(0, -2, 1, 2), 2},
        {"M0 0 L5 5 X 9 9", QRectF(0, 0, 5, 5), 2},        // stops at a letter that is no command
        {"M0 0 L5", QRectF(0, 0, 0, 0), 1},                 // a missing number ends it
        {"M0 10a10 10 0 0 1 20 0", QRectF(0, 0, 20, 10), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QPainterPath path = SvgPathShape::place(SvgPathParser::parse(c.text), 1, QRectF(0, 0, 1, 1));
        const QRectF bounds = path.boundingRect();
        EXPECT_NEAR(bounds.left(), c.bounds.left(), 0.01);
        EXPECT_NEAR(bounds.top(), c.bounds.top(), 0.01);
        EXPECT_NEAR(bounds.width(), c.bounds.width(), 0.01);
        EXPECT_NEAR(bounds.height(), c.bounds.height(), 0.01);
        if (c.elements) {
            EXPECT_EQ(path.elementCount(), c.elements);
        }
    }
    // The canvas scales into the middle of a wider rectangle.
    const QRectF placed = SvgPathShape{"M0 0H24V24H0z", 24}.path(QRectF(0, 0, 96, 48)).boundingRect();
    EXPECT_EQ(placed, QRectF(24, 0, 48, 48));
}

TEST_F(SignInWindow, EveryModeLightAndDarkOnAScreen)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    open();
    auto& m = model();
    // A key as long as real ones: it was cut at both ends of its box.
    m.recoveryKey.set(security::KeyVault::newRecoveryKey());
    m.hasPasskey.set(true);
    m.hasTotp.set(true);
    const std::vector<std::pair<SignInMode, const char*>> modes = {
        {SignInMode::SignIn, "sign-in"},          {SignInMode::Create, "create"},
        {SignInMode::Unlock, "unlock"},           {SignInMode::ResetEmail, "reset-email"},
        {SignInMode::ResetCode, "reset-code"},    {SignInMode::VaultSetup, "vault-setup"},
        {SignInMode::VaultUnlock, "vault-unlock"}, {SignInMode::Recovery, "recovery"},
        {SignInMode::Org, "org"},                 {SignInMode::VaultNew, "vault-new"},
        {SignInMode::VaultRecover, "vault-recover"}, {SignInMode::ChangePassword, "change-password"},
        {SignInMode::SecondFactor, "second-factor"}, {SignInMode::SecondSetup, "second-setup"},
        {SignInMode::Invitation, "invitation"},
    };
    m.invitation.set(data::PendingInvite{data::Guid::random(), data::Guid::random(), "Acme Ltd", "operator", "Ann Smith",
                                         "ann@example.test", data::Timestamp::now(), std::nullopt});
    // The main window's first size: the sign-up card is taller and scrolls instead of being cut.
    window->resize(1100, 700);
    const std::string before = ThemeController::effective();
    for (const char* theme : {"light", "dark"}) {
        ThemeController::apply(theme);
        for (const auto& [mode, name] : modes) {
            m.show(mode);
            ASSERT_TRUE(waitFor([&] { return view() && view()->shownMode() == mode; }));
            ASSERT_TRUE(waitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
            // Pending layouts first: the new mode's pieces have no size until they run.
            for (int round = 0; round < 3; ++round) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            const QImage shot = window->grab().toImage();
            EXPECT_TRUE(shot.save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/sign-in-%1-%2.png").arg(name, theme)));
            const QPoint inside = view()->card()->mapTo(window.get(), QPoint(6, view()->card()->height() / 2));
            EXPECT_EQ(shot.pixelColor(inside * shot.devicePixelRatio()).rgb(), Theme::panel().rgb()) << name << theme;
            QWidget* card = view()->card();
            EXPECT_LE(card->geometry().bottom(), card->parentWidget()->height()) << name << ": the card is cut";
            for (const auto& fault : layoutFaults(*window))
                ADD_FAILURE() << name << " (" << theme << "): " << fault;
        }
    }
    ThemeController::apply(before);
}
