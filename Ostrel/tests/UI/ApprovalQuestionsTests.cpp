// Every question the application puts up for an AI tool, the assistant, a phone or a destructive
// action, asked through the code that asks it in the running application and answered with real
// keys on the X server: no key sequence a person types into a terminal approves any of them, and
// keys typed as one shows go nowhere. A click or the stated chord does approve, so the table also
// shows the keys reached the alert.

#include "QtApp.h"

#include "Ostrel/App/QtMainQueue.h"
#include "Ostrel/Assistant/AssistantWindowHost.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Control/ControlService.h"
#include "Ostrel/Phone/PhoneFeature.h"
#include "Ostrel/Team/TeamFeature.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/PhoneRace.h"
#include "OstrelAppCore/Phone/PhoneAskBackend.h"
#include "OstrelPhoneControl/PairRegistry.h"
#include "testsupport/Command.h"

#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel::app::test {
namespace {

using namespace std::chrono_literals;

std::string xdotool(const std::string& arguments)
{
    const auto result = testsupport::runCommand("timeout 60 xdotool " + arguments);
    return result.exitCode == 0 ? result.output : std::string();
}

// Runs `act` on each AlertDialog once it shows, from the event loop of its modal run.
class OnEachAlert : public QObject {
public:
    explicit OnEachAlert(std::function<void(AlertDialog&)> act) : m_act(std::move(act)) { qApp->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* dialog = dynamic_cast<AlertDialog*>(watched))
                QTimer::singleShot(0, this, [this, guard = QPointer<AlertDialog>(dialog)] {
                    if (guard)
                        m_act(*guard);
                });
        return false;
    }

private:
    std::function<void(AlertDialog&)> m_act;
};

// Counts the key releases the application receives, ahead of any alert's own filter.
class KeyReleases : public QObject {
public:
    KeyReleases() { qApp->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat())
            ++count;
        return false;
    }
    int count = 0;
};

// An AI tool's question, asked as its call asks it: off the main thread, through the control
// service's own questions and dialog. Refused when the question throws its refusal.
bool fromAToolCall(const std::function<void(core::ToolQuestions&)>& ask)
{
    ControlService service({}, nullptr);
    std::atomic<bool> done{false};
    bool yes = false;
    std::thread call([&] {
        try {
            ask(service.questions());
            yes = true;
        } catch (const core::ControlError&) {
        }
        done = true;
    });
    waitFor([&] { return done.load(); }, 120s);
    call.join();
    return yes;
}

struct Question {
    const char* name;
    std::function<bool()> ask;
};

const Question Questions[] = {
    {"unknown host key (an AI tool's open_session)", [] {
         return Connections::askToTrust({"10.0.0.7", 22, "ssh-ed25519", "Zm9vYmFy", {}}, {KeyTrust::Unknown, {}});
     }},
    {"changed host key", [] {
         return Connections::askToTrust({"10.0.0.7", 22, "ssh-ed25519", "Zm9vYmFy", {}},
                                        {KeyTrust::Changed, std::string("b2xkb25l")});
     }},
    {"an AI tool may use a client", [] {
         return fromAToolCall([](core::ToolQuestions& questions) {
             questions.allow("client:web", "Let an AI tool use web-1?", "It asked to open a session.",
                             core::ToolQuestions::Target{"web-1", {}}, nullptr);
         });
     }},
    {"an AI tool may delete", [] {
         return fromAToolCall([](core::ToolQuestions& questions) {
             questions.ask("Let an AI tool delete /srv/old?", "On web-1. This can't be undone.", "Delete",
                           core::ToolQuestions::Target{"web-1", {}}, {.destructive = true}, nullptr);
         });
     }},
    {"the organisation's question for an AI tool", [] {
         return fromAToolCall([](core::ToolQuestions& questions) {
             if (!questions.teamAsk("Run this command?", "An AI tool wants to run a command: ls", nullptr))
                 throw core::ControlError("refused");
         });
     }},
    {"Claude Code's permission question", [] {
         core::DialogHandle handle;
         return PhoneFeature::askAboutClaudeCode({"Let Claude Code run a command?", "ls -la", "Allow", false, {}}, handle);
     }},
    {"the assistant's tool question", [] {
         return AssistantWindowHost::ask("Let the assistant read your command history?",
                                         "It searches the commands you ran for \"deploy\".", "Allow");
     }},
    {"the organisation's question for the assistant", [] {
         return TeamFeature::askForTheAssistant("Allow the assistant to run a command?", "uptime");
     }},
    {"a phone may use this computer's assistant", [] {
         phonecontrol::PhonePair pair;
         pair.peerName = "Pixel";
         const auto text = core::PhoneAskBackend::confirmationText(pair);
         return PhoneFeature::askToShareTheAssistant(text.title, text.message);
     }},
    {"a destructive confirmation", [] {
         return Prompts::confirm("Delete web-1?", "Its saved login goes too.", "Delete", Destructive::Yes);
     }},
    {"a destructive choice", [] {
         return Prompts::choose("Restore this backup?", "", {"Replace", "Merge", "Cancel"}, Destructive::Yes) == size_t{0};
     }},
};

class ApprovalQuestions : public testing::Test {
protected:
    ApprovalQuestions()
    {
        qtApp();
        installQtMainQueue();
        Prompts::setPresenter(nullptr);
        AlertDialog::setClock([this] { return m_now; });
    }
    ~ApprovalQuestions() override { AlertDialog::setClock(nullptr); }

    void pastTheQuiet() { m_now += DeliberateQuiet + 1s; }

    // The alert's window takes the keyboard, as when the person looks at it.
    static bool activate(AlertDialog& dialog)
    {
        if (!QTest::qWaitForWindowExposed(&dialog))
            return false;
        xdotool("windowfocus --sync " + std::to_string(dialog.winId()));
        return waitFor([&] { return QApplication::activeWindow() == &dialog; });
    }

    std::chrono::steady_clock::time_point m_now = std::chrono::steady_clock::now();
};

TEST_F(ApprovalQuestions, NoTerminalKeysApproveOnlyAClickOrTheChordOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_EQ(testsupport::runCommand("command -v xdotool >/dev/null").exitCode, 0)
        << "xdotool is missing; scripts/bootstrap installs it for the tests";

    struct Keys {
        const char* name;
        std::function<void(AlertDialog&)> act;
        bool approved;
    };
    const Keys keys[] = {
        {"Return", [this](AlertDialog&) { pastTheQuiet(); xdotool("key Return"); }, false},
        {"Tab then Return", [this](AlertDialog&) { pastTheQuiet(); xdotool("key Tab Return"); }, false},
        {"ls, Tab, Return", [this](AlertDialog&) {
             pastTheQuiet();
             xdotool("type ls");
             xdotool("key Tab Tab Return");
         }, false},
        {"Tab then Space", [this](AlertDialog&) { pastTheQuiet(); xdotool("key Tab space"); }, false},
        {"keys as it shows go nowhere", [this](AlertDialog& dialog) {
             KeyReleases seen;
             xdotool("key Return Escape ctrl+Return");
             // Return, Escape, Return and Control come up.
             EXPECT_TRUE(waitFor([&] { return seen.count >= 4; })) << seen.count;
             EXPECT_TRUE(dialog.isVisible()) << "a key typed as the question showed answered it";
             pastTheQuiet();
             QTest::mouseClick(dialog.buttons()[0], Qt::LeftButton);
         }, true},
        {"Ctrl+Return", [this](AlertDialog&) { pastTheQuiet(); xdotool("key ctrl+Return"); }, true},
        {"a click", [this](AlertDialog& dialog) {
             pastTheQuiet();
             QTest::mouseClick(dialog.buttons()[0], Qt::LeftButton);
         }, true},
    };
    for (const auto& question : Questions) {
        for (const auto& k : keys) {
            SCOPED_TRACE(std::string(question.name) + ", " + k.name);
            bool stated = false;
            OnEachAlert answer([&](AlertDialog& dialog) {
                stated = dialog.findChild<QWidget*>(QStringLiteral("deliberateHint")) != nullptr;
                if (!activate(dialog)) {
                    ADD_FAILURE() << "the alert never took the keyboard";
                    dialog.reject();
                    return;
                }
                k.act(dialog);
            });
            EXPECT_EQ(question.ask(), k.approved);
            EXPECT_TRUE(stated) << "the alert does not say how to approve it";
        }
    }
}

} // namespace
} // namespace ostrel::app::test
