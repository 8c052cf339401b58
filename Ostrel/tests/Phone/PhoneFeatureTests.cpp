// Phone control in the running application: the root state's features installed over a
// session signed in to the backend stand-in and a real vault, a phone played by the simulator
// pairing through the sheet, and sign-out taking the services away.

#include "../PhoneBackendApp.h"

#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Phone/PairPhoneDialog.h"
#include "Ostrel/Control/ControlService.h"
#include "Ostrel/Phone/PhoneFeature.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "Ostrel/Phone/VaultPhoneSettings.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/Phone/ClaudeHookHandler.h"
#include "OstrelAppCore/Phone/ClaudeHookSettings.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPhoneControl/PhoneTime.h"

#include "testsupport/Backend.h"
#include "testsupport/Command.h"
#include "testsupport/PhoneSimulator.h"
#include "testsupport/ProviderServer.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWindow>

#include <future>

namespace ostrel::app::test {

namespace {

using data::JSONValue;

// A member's text, or a note that it is missing (a wait that ran out).
std::string member(const JSONValue& json, const std::string& key)
{
    const JSONValue* value = json.find(key);
    const auto text = value ? value->stringValue() : std::nullopt;
    return text ? *text : "(no " + key + " in " + json.text() + ")";
}

class Phone : public SimulatedPhone {
public:
    using SimulatedPhone::SimulatedPhone;
    std::string request(const data::Guid& computer, const std::string& name)
    {
        return member(command(JSONValue::obj({{"cmd", "request"}, {"pc_device_id", computer.description()}, {"name", name}})),
                      "request_id");
    }
    // The next frame of that type from the computer: {message, counter}.
    JSONValue await(const std::string& type, int timeoutMs = 20000)
    {
        return command(JSONValue::obj({{"cmd", "await"}, {"t", type}, {"timeout_ms", timeoutMs}}),
                       std::chrono::milliseconds(timeoutMs) + 30s);
    }
    void send(const std::string& type, const std::string& id, const JSONValue& body)
    {
        command(JSONValue::obj({{"cmd", "send"}, {"t", type}, {"id", id}, {"body", body}}));
    }
};

// Leaves the questions whose title starts with `waited` (every question when it is empty) up
// until the other side of the race ends them; answers every other alert with its first button.
class OtherSideAnswers : public AlertPresenter {
public:
    explicit OtherSideAnswers(std::string waited = "Let Claude Code") : m_waited(std::move(waited)) {}
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>& ending) override
    {
        titles.push_back(alert.messageText);
        messages.push_back(alert.informativeText);
        AlertAnswer answer;
        if (alert.messageText.rfind(m_waited, 0) != 0 || !ending) {
            answer.button = 0;
            return answer;
        }
        bool ended = false;
        ending->attach([&ended] { ended = true; });
        // The other side answers within moments of the question: one it did not end stays no
        // longer than this, so the test fails at once rather than at its callers' bounds.
        EXPECT_TRUE(waitFor([&] { return ended; }, 30s)) << "nothing ended the question";
        ending->detach();
        return answer;
    }
    // An outside caller's question does not wait: it stays up until its ending comes.
    void show(const Alert& alert, const std::shared_ptr<AlertEnding>& ending, std::function<void(AlertAnswer)> done) override
    {
        if (alert.messageText.rfind(m_waited, 0) != 0 || !ending) {
            done(run(alert, ending));
            return;
        }
        titles.push_back(alert.messageText);
        messages.push_back(alert.informativeText);
        ending->attach([ending, done = std::move(done)] {
            ending->detach();
            done(AlertAnswer{});
        });
    }
    std::vector<std::string> titles;
    std::vector<std::string> messages;

private:
    std::string m_waited;
};

} // namespace

// On a failed step, refuses the questions still up, so the callers waiting on them (a hook's
// process, a tool's call) end now rather than at their own bounds, holding the test meanwhile.
class RefusedOnFailure {
public:
    RefusedOnFailure(AppState& app, std::function<bool()> ended) : m_app(app), m_ended(std::move(ended)) {}
    ~RefusedOnFailure()
    {
        if (!::testing::Test::HasFailure())
            return;
        m_app.questions->close();
        waitFor(m_ended, 10s);
    }
    RefusedOnFailure(const RefusedOnFailure&) = delete;
    RefusedOnFailure& operator=(const RefusedOnFailure&) = delete;

private:
    AppState& m_app;
    std::function<bool()> m_ended;
};

class PhoneFeatureApp : public PhoneBackendApp {
protected:
    // Signed out while the backend is still there, so nothing of the signed-in period waits
    // for a server that has gone.
    ~PhoneFeatureApp() override
    {
        if (app && app->signedIn.get()) {
            app->signOut();
            waitFor([&] { return !app->signedIn.get(); });
        }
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
    // The sheet's button of that text now drawn, once it takes clicks (Allow takes none for a
    // moment after its request came up), as the person would click it.
    QAbstractButton* shownButton(QWidget& root, const QString& text)
    {
        for (auto* each : root.findChildren<QAbstractButton*>())
            if (each->isVisibleTo(&root) && each->text() == text)
                return each;
        return nullptr;
    }
    bool click(const QString& text)
    {
        auto* shown = dialog();
        if (!shown)
            return false;
        QAbstractButton* found = nullptr;
        if (!waitFor([&] {
                found = shownButton(*shown, text);
                return found && found->isEnabled();
            }))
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
            QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
            EXPECT_TRUE(copy.grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/" + name));
        }
        ThemeController::apply("dark");
    }

    // Pairs the phone through the sheet, as the person does; the pair's id.
    std::optional<data::Guid> pair(Phone& phone, const std::string& name)
    {
        const auto ui = app->phoneUI();
        ui->pairing.open(*ui->service);
        phone.request(core::DeviceId::thisComputer(app->session->store()), name);
        phone.waitFor("offered");
        if (!click("Allow"))
            return std::nullopt;
        if (member(phone.waitFor("answered"), "status") != "allowed")
            return std::nullopt;
        if (!waitFor([&] { return !ui->service->link().pairs().all().empty() && !app->sheet.get(); }))
            return std::nullopt;
        return ui->service->link().pairs().all().front().pairId;
    }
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
    EXPECT_EQ(app->workspace.get()->setting("phone.enabled"), "on");
    EXPECT_TRUE(service.link().isRunning());
    const data::Guid computer = core::DeviceId::thisComputer(app->session->store());

    // The phone asks; once it has given its key over this computer's commitment, the sheet
    // comes up with the number both screens show.
    Phone phone(backend);
    const std::string first = phone.request(computer, "Ann's phone");
    const JSONValue offered = phone.waitFor("offered");
    auto* shown = dialog();
    ASSERT_TRUE(shown) << phone.output();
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
        const auto stored = app->workspace.get()->setting("phone.pairs");
        return stored && stored->find(first) != std::string::npos;
    }));

    // Cancel refuses; a request left on screen is refused when the sheet goes.
    ui->pairing.open(service);
    Phone second(backend);
    second.request(computer, "Second");
    second.waitFor("offered");
    ASSERT_TRUE(dialog());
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
    third.waitFor("offered");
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

// Drawn on a real screen: the six-digit number whole on its plate, and the sentence for a phone
// that pairs in the older way whole on the status line.
// A request the relay writes right behind the phone's comes up on the sheet in the place of the
// phone's as soon as that is allowed: the second click of a double click on Allow lands on it,
// and is not taken.
TEST_F(PhoneFeatureApp, ADoubleClickOnAllowPairsOnlyTheRequestItWasMeantFor)
{
    signInToBackend();
    const auto ui = app->phoneUI();
    ASSERT_TRUE(ui);
    ui->pairing.open(*ui->service);
    const data::Guid computer = core::DeviceId::thisComputer(app->session->store());
    Phone phone(backend), planted(backend);
    const std::string mine = phone.request(computer, "Ann's phone");
    phone.waitFor("offered");
    planted.request(computer, "Ann's phone");
    planted.waitFor("offered");
    waitFor([] { return false; }, std::chrono::milliseconds(300));   // both on the sheet, one waiting

    ASSERT_TRUE(click("Allow"));
    auto* shown = dialog();
    ASSERT_TRUE(shown);
    auto* again = shownButton(*shown, "Allow");
    ASSERT_TRUE(again) << "the planted request is not on the sheet";
    EXPECT_FALSE(again->isEnabled());
    again->click();
    EXPECT_EQ(member(phone.waitFor("answered"), "status"), "allowed") << phone.output();
    // Paired, the sheet goes, and the request still on it is refused.
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }));
    EXPECT_EQ(member(planted.waitFor("answered"), "status"), "denied") << planted.output();
    const auto pairs = ui->service->link().pairs().all();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.front().pairId.description(), mine);
}

TEST_F(PhoneFeatureApp, TheSixDigitNumberAndTheOlderPhonesSentenceOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    signInToBackend();
    const auto ui = app->phoneUI();
    ASSERT_TRUE(ui);
    ui->pairing.open(*ui->service);
    const data::Guid computer = core::DeviceId::thisComputer(app->session->store());
    // What the X server shows of the sheet's window, once it has drawn what it holds now.
    const auto screenShot = [](QWidget& sheet) {
        QApplication::processEvents();
        sheet.window()->repaint();
        QApplication::processEvents();
        return QGuiApplication::primaryScreen()->grabWindow(sheet.window()->winId());
    };
    // Visible, inside its window, and given the room its text needs: all of its width when it
    // is one line, all of its lines' height when it wraps.
    const auto wholeOnScreen = [](QLabel* label) {
        const bool room = label->wordWrap() ? label->height() >= label->heightForWidth(label->width())
                                            : label->width() >= label->sizeHint().width()
                                                  && label->height() >= label->sizeHint().height();
        const QRect inWindow(label->mapTo(label->window(), QPoint(0, 0)), label->size());
        return label->isVisible() && room && label->window()->rect().contains(inWindow);
    };

    Phone phone(backend);
    phone.request(computer, "Ann's phone");
    const std::string sas = member(phone.waitFor("offered"), "sas");
    ASSERT_EQ(sas.size(), 6u) << phone.output();
    auto* shown = dialog();
    ASSERT_TRUE(shown);
    QLabel* number = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* label : shown->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == QString::fromStdString(sas))
                number = label;
        return number && shown->window()->windowHandle() && shown->window()->windowHandle()->isExposed();
    }));
    EXPECT_TRUE(wholeOnScreen(number)) << number->sizeHint().width() << " wide in " << number->width();
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    EXPECT_TRUE(screenShot(*shown).save(QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/pair-phone-number-on-screen.png"));
    ASSERT_TRUE(click("Cancel"));
    EXPECT_EQ(member(phone.waitFor("answered"), "status"), "denied");

    // A phone that pairs in the older way is refused, never put before the person, and the
    // sheet says why.
    Phone older(backend);
    older.command(JSONValue::obj({{"cmd", "request"}, {"pc_device_id", computer.description()}, {"name", "Old"},
                                  {"older", true}}));
    EXPECT_EQ(member(older.waitFor("answered"), "status"), "denied");
    const QString sentence = phonecontrol::PhoneLink::olderPhoneText;
    ASSERT_TRUE(waitFor([&] {
        shown = dialog();
        return shown && showsText(*shown, sentence);
    }));
    EXPECT_FALSE(ui->pairing.offer.get());
    EXPECT_TRUE(ui->pairing.failed.get());
    for (auto* label : shown->findChildren<QLabel*>()) {
        if (label->text() == sentence) {
            EXPECT_TRUE(wholeOnScreen(label)) << label->height() << " high for " << label->heightForWidth(label->width());
        }
    }
    EXPECT_TRUE(screenShot(*shown).save(QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/pair-phone-older-on-screen.png"));
    EXPECT_TRUE(ui->service->link().pairs().all().empty());
}

TEST_F(PhoneFeatureApp, APairedPhoneAsksThisComputersAssistantAndReadsTheAnswerAsItComes)
{
    ai::URLSessionTransport::Options loopback;
    loopback.loopbackHosts = std::vector<std::string>{};
    ai::URLSessionTransport::setTestOptions(loopback);
    struct Restore {
        ~Restore() { ai::URLSessionTransport::setTestOptions(std::nullopt); }
    } restore;
    testsupport::ProviderServer provider;
    const auto chunk = [](const std::string& text) {
        return "data: {\"choices\":[{\"delta\":{\"content\":" + ai::JSON(text).text() + "}}]}\n\n";
    };
    // Two pieces of 4,000 characters: two fragments on the phone.
    provider.route("/v1/chat/completions",
                   testsupport::ProviderFixture::parse("HTTP 200\nContent-Type: text/event-stream\n\n"
                                                       + chunk(std::string(4000, 'a')) + "<<<cut>>>"
                                                       + chunk(std::string(4000, 'b')) + "data: [DONE]\n\n"));

    signInToBackend();
    const auto assistant = app->assistant();
    ASSERT_TRUE(assistant);
    auto model = std::make_shared<ai::ProviderEntry>();
    model->id = "local";
    model->kind = "openai_compatible";
    model->label = "Desk model";
    model->model = "m";
    model->baseUrl = provider.url() + "/v1";
    model->tested = ai::TestResult{1, true, true, "Answered", std::nullopt};
    assistant->ai->save(ai::ProviderConfig({model}, {}, std::nullopt));

    const auto service = app->phone();
    ASSERT_TRUE(service);
    const auto broker = service->asks();
    ASSERT_TRUE(broker) << "the assistant's broker is made with phone control";
    Phone phone(backend);
    const auto pairId = pair(phone, "Ann's phone");
    ASSERT_TRUE(pairId) << phone.output();
    broker->setAllowed(*pairId, true);

    // The phone is driven from a worker: the assistant's run writes its usage on the main
    // thread, which keeps its queue running meanwhile.
    const auto fromPhone = [&](std::function<JSONValue()> step) {
        auto result = std::async(std::launch::async, std::move(step));
        EXPECT_TRUE(waitFor([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s));
        return result.get();
    };
    // The first question asks the person here, and is declined meanwhile.
    const auto ask = [&](const std::string& id) {
        fromPhone([&] {
            phone.send("ask", id, JSONValue::obj({{"chat_id", "chat-1"}, {"text", "How do I list files?"}, {"model", "auto"}}));
            return JSONValue();
        });
        service->link().kick();
    };
    ask("ask-1");
    const JSONValue declined = fromPhone([&] { return phone.await("ask_status"); });
    EXPECT_EQ(member(*declined.find("message"), "reason"), "not_confirmed") << phone.output();
    ASSERT_TRUE(waitFor([&] { return service->link().pairs().find(*pairId)->askConfirmed; }));
    const auto titles = alerts->titles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Let your phone use this computer's assistant?"), titles.end());

    ask("ask-2");
    std::vector<JSONValue> frames;
    std::vector<int64_t> counters;
    for (const char* type : {"ask_status", "reply", "reply", "ask_status"}) {
        const JSONValue frame = fromPhone([&] { return phone.await(type); });
        ASSERT_TRUE(frame.find("message")) << type << ": " << frame.text() << "\n" << phone.output();
        frames.push_back(*frame.find("message"));
        counters.push_back(*frame.find("counter")->intValue());
    }
    EXPECT_EQ(member(frames[0], "state"), "working");
    EXPECT_EQ(member(frames[0], "model"), "Desk model");
    EXPECT_EQ(frames[1].find("seq")->intValue(), 0);
    EXPECT_EQ(frames[1].find("final")->boolValue(), false);
    EXPECT_EQ(frames[2].find("seq")->intValue(), 1);
    EXPECT_EQ(frames[2].find("final")->boolValue(), true);
    EXPECT_EQ(member(frames[1], "text") + member(frames[2], "text"), std::string(4000, 'a') + std::string(4000, 'b'));
    EXPECT_EQ(member(frames[3], "state"), "done");
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(counters[i], counters[i - 1]) << i;
        EXPECT_GE(*frames[i].find("ts")->intValue() - *frames[i - 1].find("ts")->intValue(), 1000) << i;
    }
    // The phone's question reached the provider without tools.
    ASSERT_EQ(provider.requestCount(), 1u);
    EXPECT_EQ(provider.requests()[0].body.find("\"tools\""), std::string::npos);
    EXPECT_NE(provider.requests()[0].body.find("How do I list files?"), std::string::npos);
    EXPECT_TRUE(waitFor([&] {
        for (const auto& entry : app->workspace.get()->auditEntries())
            if (entry.event == "phone.ask" && entry.kind == "phone" && entry.detail && entry.detail->text().find("\"done\"") != std::string::npos)
                return true;
        return false;
    }));
}

// A phone's first request for the assistant puts a question here, which goes, counted as
// refused, when the phone's request does (the phone unpairs): it once stayed up after the phone
// had gone, holding the screen from every other caller's question.
TEST_F(PhoneFeatureApp, ThePhonesAssistantQuestionGoesWhenThePhoneUnpairs)
{
    signInToBackend();
    ASSERT_TRUE(app->assistant());
    const auto presenter = std::make_shared<OtherSideAnswers>("Let your phone");
    Prompts::setPresenter(presenter);
    const auto service = app->phone();
    ASSERT_TRUE(service);
    const auto broker = service->asks();
    ASSERT_TRUE(broker);
    Phone phone(backend);
    const auto pairId = pair(phone, "Ann's phone");
    ASSERT_TRUE(pairId) << phone.output();
    broker->setAllowed(*pairId, true);
    const auto fromPhone = [&](const std::string& type, const std::string& id, const JSONValue& body) {
        auto sent = std::async(std::launch::async, [&] { phone.send(type, id, body); });
        EXPECT_TRUE(waitFor([&] { return sent.wait_for(0s) == std::future_status::ready; }, 60s));
        sent.get();
        service->link().kick();
    };
    const std::string question = "Let your phone use this computer's assistant?";
    fromPhone("ask", "ask-1", JSONValue::obj({{"chat_id", "chat-1"}, {"text", "How do I list files?"}, {"model", "auto"}}));
    ASSERT_TRUE(waitFor([&] { return std::count(presenter->titles.begin(), presenter->titles.end(), question) == 1; }, 30s))
        << phone.output();

    // Another caller's question waits behind it while it is up.
    std::optional<bool> other;
    app->questions->ask({"Let an AI tool delete old?", "", "Delete", true, {}, core::QuestionAsker{"tool", "some tool"}},
                        [&](bool yes) { other = yes; });
    EXPECT_TRUE(waitFor([&] { return app->questions->waiting() == 1; }, 5s));
    EXPECT_FALSE(other.has_value());

    fromPhone("unpair", "unpair-1", JSONValue::obj({}));
    ASSERT_TRUE(waitFor([&] { return !service->link().pairs().find(*pairId); }, 30s)) << phone.output();
    EXPECT_TRUE(waitFor([&] { return other.has_value(); }, 10s)) << "the phone's question stayed up after the phone went";
    EXPECT_EQ(other, std::optional(true));
    EXPECT_TRUE(waitFor([&] {
        const auto lines = service->log().lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("ask confirmation denied") != std::string::npos; });
    }, 10s));
    Prompts::setPresenter(alerts);
}

TEST_F(PhoneFeatureApp, ClaudeCodesPermissionHookIsAnsweredOnThePhoneThroughTheExecutable)
{
    const std::string socket = (platform::Paths::privateTemp() / "phone-hook.sock").string();
    ::setenv("OSTREL_CONTROL_SOCKET", socket.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("OSTREL_CONTROL_SOCKET"); }
    } unset;
    const auto presenter = std::make_shared<OtherSideAnswers>();
    Prompts::setPresenter(presenter);
    signInToBackend();
    const auto service = app->phone();
    ASSERT_TRUE(service);
    ASSERT_TRUE(app->services.claudeHooks);
    Phone phone(backend);
    ASSERT_TRUE(pair(phone, "Ann's phone")) << phone.output();
    service->setClaudeHook(true);

    // Claude Code runs the hook as it is written into its settings: the event on standard input.
    const auto hook = [&](const std::string& input) {
        return std::async(std::launch::async, [input] {
            return testsupport::runCommand("printf %s " + testsupport::shellQuote(input) + " | "
                                           + testsupport::shellQuote(OSTREL_EXECUTABLE) + " --phone-prompt; echo \"|$?\"")
                .output;
        });
    };
    auto permission = hook(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","session_id":"s1",)"
                           R"("tool_input":{"command":"make clean","description":"Clean the build"},"cwd":"/home/ann/app"})");
    // The phone, on its own thread: the question on screen keeps the main thread in its loop.
    auto answered = std::async(std::launch::async, [&] {
        const JSONValue prompt = phone.await("prompt");
        if (const JSONValue* asked = prompt.find("message"))
            phone.send("answer", "answer-1",
                       JSONValue::obj({{"prompt_id", member(*asked, "id")}, {"decision", "allow"}, {"note", "only the build folder"}}));
        return prompt;
    });
    const RefusedOnFailure ending(*app, [&] { return permission.wait_for(0s) == std::future_status::ready; });
    ASSERT_TRUE(waitFor([&] { return answered.wait_for(0s) == std::future_status::ready; }, 60s));
    const JSONValue prompt = answered.get();
    ASSERT_TRUE(prompt.find("message")) << prompt.text() << phone.output();
    const JSONValue& asked = *prompt.find("message");
    EXPECT_EQ(member(asked, "title"), "Let Claude Code run a command?");
    EXPECT_EQ(member(asked, "body"), "Clean the build\n\nmake clean");
    EXPECT_EQ(member(asked, "target"), "app");
    service->link().kick();
    ASSERT_TRUE(waitFor([&] { return permission.wait_for(0s) == std::future_status::ready; }, 60s));
    ASSERT_FALSE(presenter->titles.empty());
    EXPECT_EQ(presenter->titles.back(), "Let Claude Code run a command?");
    EXPECT_NE(presenter->messages.back().find("Also sent to your phone (Ann's phone). Answer there or here."), std::string::npos);
    EXPECT_EQ(permission.get(),
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}|0)" "\n");

    // The phone's note reaches Claude Code at its next stop.
    auto stop = hook(R"({"hook_event_name":"Stop","session_id":"s1"})");
    ASSERT_TRUE(waitFor([&] { return stop.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(stop.get(), R"({"decision":"block","reason":"The person sent this from their phone, through Ostrel: About )"
                          R"(the Bash you were allowed: only the build folder"}|0)" "\n");
    bool audited = false;
    for (const auto& entry : app->workspace.get()->auditEntries())
        audited = audited || (entry.kind == "ai" && entry.event == "mcp.allow" && entry.target == "Bash" && entry.detail
                              && entry.detail->text().find("\"via\":\"phone\"") != std::string::npos);
    EXPECT_TRUE(audited);
}

// An AI tool's approval question goes to the paired phone as well as the screen, and the phone's
// refusal decides it: the tool is refused and the client stays.
TEST_F(PhoneFeatureApp, AnAiToolsQuestionIsAnsweredOnThePhone)
{
    const std::string socket = (platform::Paths::privateTemp() / "phone-tools.sock").string();
    ::setenv("OSTREL_CONTROL_SOCKET", socket.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("OSTREL_CONTROL_SOCKET"); }
    } unset;
    // The question on screen stays up until the phone's answer ends it.
    const auto presenter = std::make_shared<OtherSideAnswers>("");
    Prompts::setPresenter(presenter);
    signInToBackend();
    const auto service = app->phone();
    ASSERT_TRUE(service);
    Phone phone(backend);
    ASSERT_TRUE(pair(phone, "Ann's phone")) << phone.output();
    service->setAsksForTools(true);
    core::ClientDraft draft;
    draft.name = "web-1";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    app->workspace.get()->saveClient(draft);

    auto refused = std::async(std::launch::async, [control = app->control()] {
        const auto args = ai::JSON::parse(R"({"client":"web-1"})");
        return control->handle("delete_client", *args->objectValue(), {});
    });
    auto answered = std::async(std::launch::async, [&] {
        const JSONValue prompt = phone.await("prompt");
        if (const JSONValue* asked = prompt.find("message"))
            phone.send("answer", "answer-1", JSONValue::obj({{"prompt_id", member(*asked, "id")}, {"decision", "deny"}}));
        return prompt;
    });
    const RefusedOnFailure ending(*app, [&] { return refused.wait_for(0s) == std::future_status::ready; });
    ASSERT_TRUE(waitFor([&] { return answered.wait_for(0s) == std::future_status::ready; }, 60s));
    const JSONValue prompt = answered.get();
    ASSERT_TRUE(prompt.find("message")) << prompt.text() << phone.output();
    EXPECT_EQ(member(*prompt.find("message"), "target"), "web-1");
    service->link().kick();
    ASSERT_TRUE(waitFor([&] { return refused.wait_for(0s) == std::future_status::ready; }, 60s));
    const auto reply = refused.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "The person did not allow this.");
    ASSERT_FALSE(presenter->messages.empty());
    EXPECT_NE(presenter->messages.back().find("Also sent to your phone (Ann's phone)."), std::string::npos);
    const auto clients = app->workspace.get()->clients();
    EXPECT_TRUE(std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c.name == "web-1"; }));
}

TEST_F(PhoneFeatureApp, AnInstalledClaudeCodeHookFollowsTheExecutableAtSignIn)
{
    const std::string home = platform::Paths::home().string();
    core::ClaudeHookSettings::install("/old/place/ostrel", home);
    signInToBackend({{"phone.enabled", "on"}, {"phone.claude", "on"}});
    const auto exe = core::ClaudeHookSettings::currentExecutable();
    ASSERT_TRUE(exe);
    // Written on a worker: the sign-in does not wait on Claude Code's file.
    EXPECT_TRUE(waitFor([&] { return core::ClaudeHookSettings::isCurrent(*exe, home); }));
    EXPECT_EQ(core::ClaudeHookSettings::installedCommand(home), core::ClaudeHookSettings::command(*exe));
}

TEST(PhoneFeature, EnvelopesAndNames)
{
    const auto handler = PhoneFeature::envelope({});
    EXPECT_EQ(handler("phone-permission", {}, {}), (core::ControlBridge::Reply{true, ""}));
    EXPECT_EQ(handler("phone-test", {}, {}),
              (core::ControlBridge::Reply{false, "Phone control isn't running (sign in and open the vault first)."}));
    EXPECT_EQ(handler("sessions", {}, {}), (core::ControlBridge::Reply{false, "Ostrel doesn't know that request."}));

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
    auto settings = std::make_shared<VaultPhoneSettings>(app->workspace.get(), log);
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
