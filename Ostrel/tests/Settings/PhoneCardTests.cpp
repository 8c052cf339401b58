// The phone control card of the Settings page in the running application: signed in to the
// backend stand-in over a real vault, a phone played by the simulator paired through the card's
// own button, and each ending of the test question told in the card's status line.

#include "../PhoneBackendApp.h"

#include "Ostrel/Home/MainView.h"
#include "Ostrel/Phone/PairPhoneDialog.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "Ostrel/Settings/SettingsPage.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelData/SupabaseClient.h"

#include "testsupport/Backend.h"
#include "testsupport/PhoneSimulator.h"

#include <QCheckBox>
#include <QLabel>

namespace ostrel::app::test {

namespace {

using data::JSONValue;

class Phone : public SimulatedPhone {
public:
    using SimulatedPhone::SimulatedPhone;
    // The id of the next question the computer sends.
    std::string prompt()
    {
        const JSONValue got = command(JSONValue::obj({{"cmd", "await"}, {"t", "prompt"}, {"timeout_ms", 20000}}), 60s);
        const JSONValue* message = got.find("message");
        const JSONValue* id = message ? message->find("id") : nullptr;
        return id && id->stringValue() ? *id->stringValue() : "(no prompt: " + got.text() + ")";
    }
    void answer(const std::string& promptId, const std::string& decision, const std::optional<std::string>& note)
    {
        auto body = JSONValue::obj({{"prompt_id", promptId}, {"decision", decision}, {"scope", "once"}});
        if (note)
            body = JSONValue::obj({{"prompt_id", promptId}, {"decision", decision}, {"scope", "once"}, {"note", *note}});
        command(JSONValue::obj({{"cmd", "send"}, {"t", "answer"}, {"body", body}}));
    }
};

} // namespace

class PhoneCardApp : public PhoneBackendApp {
protected:
    // On the Settings page, where the card is.
    void signInToBackend()
    {
        PhoneBackendApp::signInToBackend();
        if (!HasFatalFailure())
            app->page.set(Page::Settings);
    }

    bool pending()
    {
        for (auto* view : all<MainView>(*windowed.window))
            if (view->reloadQueued())
                return true;
        return false;
    }
    template <class T> T* visible(const QString& name)
    {
        for (auto* page : all<SettingsPage>(*windowed.window))
            for (auto* each : page->findChildren<T*>(name))
                if (each->isVisibleTo(page))
                    return each;
        return nullptr;
    }
    template <class T> T* shown(const QString& name, std::chrono::milliseconds limit = 10s)
    {
        T* found = nullptr;
        waitFor([&] { return !pending() && (found = visible<T>(name)) != nullptr; }, limit);
        return found;
    }
    void click(const QString& name)
    {
        auto* target = shown<QAbstractButton>(name);
        ASSERT_TRUE(target) << name.toStdString();
        target->click();
    }
    // Waits until the status line reads `text`.
    bool says(const std::string& text, std::chrono::milliseconds limit = 30s)
    {
        return waitFor([&] {
            auto* note = visible<QLabel>("phoneNote");
            return note && note->text().toStdString() == text;
        }, limit);
    }
    std::string note()
    {
        auto* label = visible<QLabel>("phoneNote");
        return label ? label->text().toStdString() : "(no note)";
    }
    std::optional<std::string> setting(const std::string& key) { return app->workspace.get()->setting(key); }
};

TEST_F(PhoneCardApp, PairingTestingAndRemovingAPhoneFromTheCard)
{
    signInToBackend();
    auto* enabled = shown<QCheckBox>("phoneEnabled");
    ASSERT_TRUE(enabled);
    EXPECT_FALSE(enabled->isChecked());
    EXPECT_FALSE(visible<QWidget>("pairPhone"));

    click("phoneEnabled");
    ASSERT_TRUE(waitFor([&] { return visible<QWidget>("pairPhone") && !pending(); }));
    EXPECT_EQ(setting("phone.enabled"), "on");
    auto* tools = shown<QCheckBox>("phoneAsksForTools");
    ASSERT_TRUE(tools);
    EXPECT_TRUE(tools->isChecked());
    click("phoneAsksForTools");
    ASSERT_TRUE(waitFor([&] { return setting("phone.mcp") == "off"; }));
    ASSERT_TRUE(waitFor([&] {
        auto* box = visible<QCheckBox>("phoneAsksForTools");
        return box && !box->isChecked() && !pending();
    }));
    click("phoneAsksForTools");
    ASSERT_TRUE(waitFor([&] { return !setting("phone.mcp") && !pending(); }));

    click("phoneTestPrompt");
    EXPECT_TRUE(says("Pair a phone first.")) << note();
    click("phoneTestMessage");
    EXPECT_TRUE(says("Switch on \"Let Claude Code ask my phone\" first: messages reach Claude Code through it."));
    EXPECT_TRUE(visible<QLabel>("phoneNote") &&
                static_cast<ThemedLabel*>(visible<QLabel>("phoneNote"))->color() == ThemeColor(ThemeRole::Danger));

    // "Pair a phone…" opens the pairing sheet; the phone asks and is allowed there.
    click("pairPhone");
    PairPhoneDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (auto* widget : QApplication::allWidgets())
            if (auto* each = dynamic_cast<PairPhoneDialog*>(widget); each && each->isVisible())
                dialog = each;
        return dialog != nullptr;
    }));
    Phone phone(backend);
    const data::Guid computer = core::DeviceId::thisComputer(app->session->store());
    phone.command(JSONValue::obj({{"cmd", "request"}, {"pc_device_id", computer.description()}, {"name", "Ann's phone"},
                                  {"info", "Pixel 8"}}));
    phone.waitFor("offered");
    QAbstractButton* allow = nullptr;
    // Allow takes a click once the request has been on screen a moment.
    ASSERT_TRUE(waitFor([&] { return (allow = button(*dialog, "Allow")) != nullptr && allow->isEnabled(); }, 20s))
        << phone.output();
    allow->click();
    const JSONValue answered = phone.waitFor("answered");
    ASSERT_EQ(answered.text().find("\"confirm_ok\":true") != std::string::npos, true) << phone.output();
    ASSERT_TRUE(waitFor([&] { return !app->sheet.get(); }, 20s)) << phone.output();
    auto* line = shown<QLabel>("phonePairLine", 20s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text().toStdString().rfind("Pixel 8  \xc2\xb7  paired ", 0), 0u) << line->text().toStdString();

    // The phone may use this computer's assistant once allowed here.
    ASSERT_TRUE(app->phone()->asks());
    click("phoneAssistant");
    EXPECT_TRUE(says("Ann's phone can ask this computer's assistant. You approve its first question here.")) << note();
    EXPECT_TRUE(app->phone()->link().pairs().all().front().askAllowed);
    click("phoneAssistant");
    EXPECT_TRUE(says("Ann's phone can no longer ask this computer's assistant.")) << note();
    EXPECT_FALSE(app->phone()->link().pairs().all().front().askAllowed);

    // Each ending of the test question, as the status line tells it.
    click("phoneTestPrompt");
    EXPECT_TRUE(says("Sent. Answer it on your phone…")) << note();
    phone.answer(phone.prompt(), "allow", "fine by me");
    EXPECT_TRUE(says("Ann's phone: Allow once, with a note: fine by me")) << note() << phone.output();
    click("phoneTestPrompt");
    phone.answer(phone.prompt(), "deny", std::nullopt);
    EXPECT_TRUE(says("Ann's phone: Deny")) << note() << phone.output();

    // At most 20 questions wait; the next is refused with the service's sentence.
    for (int i = 0; i < 20; ++i) {
        click("phoneTestPrompt");
        ASSERT_TRUE(says("Sent. Answer it on your phone…")) << i << ": " << note();
    }
    click("phoneTestPrompt");
    EXPECT_TRUE(says(core::PhoneControlService::tooManyText)) << note();

    // Switching phone control off withdraws them: no answer, and the line says so once it is on again.
    click("phoneEnabled");
    ASSERT_TRUE(waitFor([&] { return !setting("phone.enabled") && !pending(); }));
    EXPECT_FALSE(visible<QWidget>("phoneNote"));
    click("phoneEnabled");
    EXPECT_TRUE(says("No answer came from a phone (it could not be sent, or Ostrel was signed out).")) << note();

    // Remove tells the phone, forgets the pair and says so.
    click("removePhone");
    EXPECT_TRUE(says("Ann's phone is no longer paired.")) << note();
    ASSERT_TRUE(waitFor([&] { return !visible<QWidget>("phonePairLine") && !pending(); }));
    EXPECT_TRUE(app->phone()->link().pairs().all().empty());
    bool none = false;
    for (auto* label : all<QLabel>(*windowed.window))
        none = none || label->text() == "No phone is paired yet.";
    EXPECT_TRUE(none);
}

TEST_F(PhoneCardApp, ClaudeCodesHookIsWrittenIntoItsSettingsAndWaitsAsLongAsTyped)
{
    const fs::path file = platform::Paths::home() / ".claude" / "settings.json";
    const auto text = [&] { return fileText(file.string()); };
    signInToBackend();
    click("phoneEnabled");
    auto* hook = shown<QCheckBox>("phoneClaudeHook");
    ASSERT_TRUE(hook);
    EXPECT_FALSE(hook->isChecked());
    EXPECT_FALSE(visible<QWidget>("phoneClaudeWait"));

    // No settings file yet: the hook makes one.
    click("phoneClaudeHook");
    EXPECT_TRUE(says("Added to Claude Code's settings. Start a new Claude Code session for it to take effect.")) << note();
    EXPECT_NE(text().find("--phone-prompt"), std::string::npos) << text();
    EXPECT_EQ(setting("phone.claude"), "on");

    // The wait: what is typed is saved on Return, anything outside 10 to 300 is refused.
    auto* wait = shown<PlainField>("phoneClaudeWait");
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->text(), "60");
    const auto submit = [&](const QString& typed) {
        auto* field = shown<PlainField>("phoneClaudeWait");
        ASSERT_TRUE(field);
        field->editor()->selectAll();
        QTest::keyClicks(field->editor(), typed);
        QTest::keyClick(field->editor(), Qt::Key_Return);
    };
    submit(" 45 ");
    EXPECT_TRUE(says("Ostrel waits 45 seconds.")) << note();
    EXPECT_EQ(setting("phone.claude_wait"), "45");
    for (const QString bad : {"9", "301", "soon", "   "}) {
        submit(bad);
        EXPECT_TRUE(says("Use a number from 10 to 300.")) << bad.toStdString() << ": " << note();
        EXPECT_TRUE(waitFor([&] {
            auto* field = visible<PlainField>("phoneClaudeWait");
            return field && field->text() == "45" && !pending();
        })) << bad.toStdString();
    }
    EXPECT_EQ(setting("phone.claude_wait"), "45");
    QTest::keyClick(shown<PlainField>("phoneClaudeWait")->editor(), Qt::Key_Return);
    EXPECT_TRUE(says("Ostrel waits 45 seconds.")) << note();

    click("phoneTestMessage");
    EXPECT_TRUE(says("Queued for Claude Code: it sees it when it next stops or you next type to it.")) << note();
    EXPECT_EQ(app->phone()->queuedForClaude(), 1u);

    click("phoneClaudeHook");
    EXPECT_TRUE(says("Taken out of Claude Code's settings.")) << note();
    EXPECT_EQ(text().find("--phone-prompt"), std::string::npos) << text();
    EXPECT_EQ(setting("phone.claude"), std::nullopt);

    // A file that is not JSON is left alone, and the hook stays off.
    std::ofstream(file) << "{ not json";
    click("phoneClaudeHook");
    ASSERT_TRUE(waitFor([&] {
        auto* status = static_cast<ThemedLabel*>(visible<QLabel>("phoneNote"));
        return status && status->color() == ThemeColor(ThemeRole::Danger) && !pending();
    })) << note();
    EXPECT_EQ(text(), "{ not json");
    EXPECT_EQ(setting("phone.claude"), std::nullopt);
    ASSERT_TRUE(waitFor([&] {
        auto* box = visible<QCheckBox>("phoneClaudeHook");
        return box && !box->isChecked();
    }));

    // Phone control off takes the hook out first; on again, the hook stays off.
    std::ofstream(file) << R"({"model": "opus"})";
    click("phoneClaudeHook");
    ASSERT_TRUE(says("Added to Claude Code's settings. Start a new Claude Code session for it to take effect."));
    click("phoneEnabled");
    ASSERT_TRUE(waitFor([&] { return !setting("phone.enabled") && !pending(); }));
    EXPECT_EQ(text().find("--phone-prompt"), std::string::npos) << text();
    EXPECT_NE(text().find("opus"), std::string::npos);
    EXPECT_EQ(setting("phone.claude"), std::nullopt);
    click("phoneEnabled");
    auto* again = shown<QCheckBox>("phoneClaudeHook");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->isChecked());
}

} // namespace ostrel::app::test
