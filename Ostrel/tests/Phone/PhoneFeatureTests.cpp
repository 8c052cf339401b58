// Phone control in the running application: the root state's features installed over a
// session signed in to the backend stand-in and a real vault, a phone played by the simulator
// pairing through the sheet, and sign-out taking the services away.

#include "../ComposedApp.h"

#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Phone/PairPhoneDialog.h"
#include "Ostrel/Phone/PhoneFeature.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "Ostrel/Phone/VaultPhoneSettings.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPhoneControl/PhoneTime.h"

#include "testsupport/Backend.h"
#include "testsupport/PhoneSimulator.h"

#include <QLabel>

namespace ostrel::app::test {

namespace {

using data::JSONValue;
const std::string Email = "ann@example.test";
const std::string Password = "correct horse";

// A member's text, or a note that it is missing (a wait that ran out).
std::string member(const JSONValue& json, const std::string& key)
{
    const JSONValue* value = json.find(key);
    const auto text = value ? value->stringValue() : std::nullopt;
    return text ? *text : "(no " + key + " in " + json.text() + ")";
}

class Phone {
public:
    explicit Phone(const testsupport::Backend& backend) : m_sim(backend.url(), backend.publishableKey(), Email, Password) {}
    JSONValue command(const JSONValue& command, std::chrono::milliseconds limit = 60s)
    {
        return JSONValue::parse(m_sim.command(command.text(), limit));
    }
    JSONValue waitFor(const std::string& what, int timeoutMs = 20000)
    {
        return command(JSONValue::obj({{"cmd", what}, {"timeout_ms", timeoutMs}}), std::chrono::milliseconds(timeoutMs) + 30s);
    }
    std::string request(const data::Guid& computer, const std::string& name)
    {
        return member(command(JSONValue::obj({{"cmd", "request"}, {"pc_device_id", computer.description()}, {"name", name}})),
                      "request_id");
    }
    std::string output() const { return m_sim.output(); }

private:
    testsupport::PhoneSimulator m_sim;
};

} // namespace

class PhoneFeatureApp : public ComposedApp {
protected:
    void signInToBackend()
    {
        const fs::path folder = platform::Paths::home() / "app";
        fs::create_directories(folder);
        std::ofstream(folder / "supabase.json")
            << R"({"url": ")" << backend.url() << R"(", "publishableKey": ")" << backend.publishableKey() << "\"}";
        auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto answer = client->send("POST", "/auth/v1/signup", JSONValue::obj({{"email", Email}, {"password", Password}}));
        client->setSession(data::SupabaseClient::parseSession(*answer));
        AppParts parts = AppComposition::parts();
        parts.makeSession = [folder, client](data::SupabaseConfig config, std::optional<fs::path>, std::optional<Bytes>) {
            return std::make_shared<core::AppSession>(std::move(config), client, folder, platform::Crypto::randomBytes(32),
                                                      core::AppSession::openVaultFile);
        };
        // Sign-out asks for a new sign-in too, after this function has returned.
        parts.makeSignIn = [this](AppState&, std::function<void()> done) {
            finished = std::move(done);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.resources = folder;
        app = AppState::make({"ostrel"}, parts, search);
        ASSERT_TRUE(finished) << app->startupError.get();
        data::Profile profile;
        profile.userId = *data::Guid::parse(client->session()->user.id);   // the vault is the signed-in user's
        profile.email = Email;
        const Bytes key = platform::Crypto::randomBytes(32);
        vault::VaultStore::create(core::AppSession::vaultPathFor(folder, profile.userId),
                                  std::make_shared<vault::VaultData>(), key, security::KeyVault::newRecoveryKey());
        app->session->signedInForTests(profile, std::nullopt, "owner", key);
        finished();
        ASSERT_TRUE(app->signedIn.get());
        openWindow();
    }

    PairPhoneDialog* dialog()
    {
        PairPhoneDialog* found = nullptr;
        waitFor([&] {
            for (auto* top : QApplication::topLevelWidgets())
                for (auto* child : top->findChildren<QWidget*>())
                    if (auto* each = dynamic_cast<PairPhoneDialog*>(child); each && each->isVisible())
                        found = each;
            return found != nullptr;
        });
        return found;
    }
    static bool showsText(QWidget& root, const QString& text)
    {
        for (auto* label : root.findChildren<QLabel*>())
            if (label->isVisibleTo(&root) && label->text() == text)
                return true;
        return false;
    }
    bool click(const QString& text)
    {
        auto* shown = dialog();
        if (!shown)
            return false;
        auto* found = button(*shown, text);
        if (!found)
            return false;
        found->click();
        return true;
    }

    // The same sheet drawn afresh in the light appearance, for a person to look at.
    void lightShot(const std::shared_ptr<PhoneUI>& ui, const QString& name)
    {
        ThemeController::apply("light");
        {
            PairPhoneDialog copy(app, ui);
            copy.show();
            EXPECT_TRUE(copy.grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/" + name));
        }
        ThemeController::apply("dark");
    }

    testsupport::Backend backend;
    std::function<void()> finished;
};

TEST_F(PhoneFeatureApp, APhonePairsThroughTheSheetAndSignOutTakesPhoneControlAway)
{
    signInToBackend();
    const auto ui = app->phoneUI();
    ASSERT_TRUE(ui);
    ASSERT_EQ(app->phone(), ui->service);
    auto& service = *ui->service;
    EXPECT_FALSE(service.on());
    EXPECT_FALSE(service.link().isRunning());   // off at sign-in: no polling

    // Opening the pairing model switches phone control on.
    ui->pairing.open(service);
    EXPECT_EQ(app->vault.get()->setting("phone.enabled"), "on");
    EXPECT_TRUE(service.link().isRunning());
    const data::Guid computer = core::DeviceId::thisComputer(app->session->store());

    // The phone asks; the sheet comes up with the number both screens show.
    Phone phone(backend);
    const std::string first = phone.request(computer, "Ann's phone");
    auto* shown = dialog();
    ASSERT_TRUE(shown) << phone.output();
    const JSONValue offered = phone.waitFor("offered");
    EXPECT_TRUE(showsText(*shown, QString::fromStdString(member(offered, "sas")))) << phone.output();
    EXPECT_TRUE(showsText(*shown, "Phone Ann's phone wants to control this computer."));
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    // For a person to look at: the request as it is drawn, dark and light.
    EXPECT_TRUE(shown->grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/pair-phone-request-dark.png"));
    lightShot(ui, "pair-phone-request-light.png");

    ASSERT_TRUE(click("Allow"));
    const JSONValue answered = phone.waitFor("answered");
    EXPECT_EQ(member(answered, "status"), "allowed");
    EXPECT_EQ(answered.text().find("\"confirm_ok\":true") != std::string::npos, true) << phone.output();
    EXPECT_TRUE(waitFor([&] { return ui->pairing.status.get() == PairingModel::pairedText; }));
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }));
    EXPECT_TRUE(waitFor([&] { return service.link().pairingWindowCount() == 0; }));
    EXPECT_TRUE(waitFor([&] {
        const auto stored = app->vault.get()->setting("phone.pairs");
        return stored && stored->find(first) != std::string::npos;
    }));

    // Cancel refuses; a request left on screen is refused when the sheet goes.
    ui->pairing.open(service);
    Phone second(backend);
    second.request(computer, "Second");
    ASSERT_TRUE(dialog());
    second.waitFor("offered");
    ASSERT_TRUE(click("Cancel"));
    EXPECT_EQ(member(second.waitFor("answered"), "status"), "denied");
    EXPECT_EQ(ui->pairing.status.get(), PairingModel::waitingText);
    shown = dialog();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(showsText(*shown, PairingModel::waitingText));
    EXPECT_TRUE(shown->grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/pair-phone-waiting-dark.png"));
    lightShot(ui, "pair-phone-waiting-light.png");

    Phone third(backend);
    third.request(computer, "Third");
    EXPECT_TRUE(waitFor([&] { return ui->pairing.offer.get().has_value(); }, 20s));
    app->sheet.set(std::nullopt);
    EXPECT_EQ(member(third.waitFor("answered"), "status"), "denied");
    EXPECT_TRUE(waitFor([&] { return service.link().pairingWindowCount() == 0; }));

    // Sign-out stops phone control and takes its services away; the pair stays in the vault.
    std::weak_ptr<core::PhoneControlService> gone = ui->service;
    app->signOut();
    EXPECT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    EXPECT_FALSE(app->phoneUI());
    EXPECT_FALSE(app->phone());
    EXPECT_FALSE(service.link().isRunning());
}

TEST(PhoneFeature, EnvelopesAndNames)
{
    const auto handler = PhoneFeature::envelope({});
    EXPECT_EQ(handler("phone-permission", {}), (core::ControlBridge::Reply{true, ""}));
    EXPECT_EQ(handler("phone-test", {}),
              (core::ControlBridge::Reply{false, "Phone control isn't running (sign in and open the vault first)."}));
    EXPECT_EQ(handler("sessions", {}), (core::ControlBridge::Reply{false, "Ostrel doesn't know that request."}));

    testsupport::TempDir folder;
    std::ofstream(folder / "machine-info") << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's Laptop\"\n";
    EXPECT_EQ(PhoneFeature::macName((folder / "machine-info").string()), "Ann's Laptop");
    EXPECT_EQ(PhoneFeature::macName((folder / "none").string()), core::Workspace::thisComputerName());
}

} // namespace ostrel::app::test

namespace ostrel::app::test {

class PhoneControlOffline : public ComposedApp {};

TEST_F(PhoneControlOffline, TheDemoHasNoPhoneControl)
{
    startDemo();
    EXPECT_FALSE(app->phoneUI());
    EXPECT_FALSE(app->phone());
}

TEST_F(PhoneControlOffline, VaultSettingsWrittenFromAnotherThreadArriveInOrderOnTheMainThread)
{
    signIn();
    testsupport::TempDir logs;
    auto log = std::make_shared<core::PhoneLog>(logs.path(), 100000);
    auto settings = std::make_shared<VaultPhoneSettings>(app->vault.get(), log);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        settings->set("phone.claude", "on");
        settings->set("phone.claude", std::nullopt);
        settings->set("phone.claude", "on");
        settings->set("team.shared.policy", "x");   // the vault refuses this key
        EXPECT_EQ(settings->get("phone.claude"), "on");   // a read waits for the main thread
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    writer.join();
    EXPECT_EQ(settings->get("phone.claude"), "on");
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_NE(log->lines()[0].find("could not store team.shared.policy: "), std::string::npos);
}

} // namespace ostrel::app::test
