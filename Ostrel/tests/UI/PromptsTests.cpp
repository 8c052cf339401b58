#include "QtApp.h"
#include "OutsideText.h"

#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/App/QtMainQueue.h"
#include "OstrelTerminalView/QtMainQueue.h"
#include "Ostrel/UI/Theme.h"

#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QKeyEvent>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <thread>

using namespace ostrel::app;
using ostrel::app::test::qtApp;
using ostrel::app::test::waitFor;

namespace {

// Answers alerts for the person, in order, and keeps what each alert showed.
class ScriptedPresenter : public AlertPresenter {
public:
    std::deque<AlertAnswer> answers;
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        if (answers.empty())
            return {};
        AlertAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

AlertAnswer press(size_t button, std::vector<std::string> texts = {}, bool checked = false)
{
    return {button, checked, std::move(texts)};
}

class PromptLogic : public testing::Test {
protected:
    PromptLogic() { Prompts::setPresenter(m_presenter); }
    ~PromptLogic() override { Prompts::setPresenter(nullptr); }
    std::shared_ptr<ScriptedPresenter> m_presenter = std::make_shared<ScriptedPresenter>();
};

// The approval as the question queue shows it, waited for here: true only for its first button.
bool approved(const QuestionSpec& spec, const std::shared_ptr<AlertEnding>& ending = std::make_shared<AlertEnding>())
{
    std::optional<std::optional<size_t>> chosen;
    Prompts::approval(spec, Prompts::approvalStatus(spec, ""), ending, [&](std::optional<size_t> button, auto) { chosen = button; });
    if (!waitFor([&] { return chosen.has_value(); }))
        ending->end();   // ends an approval nothing answered, so the failure does not hang
    EXPECT_TRUE(chosen.has_value());
    return chosen && *chosen == size_t{0};
}

// Runs `act` once on the next AlertDialog that becomes the front modal window, or shows on its
// own.
class AlertAnswerer {
public:
    explicit AlertAnswerer(std::function<void(AlertDialog&)> act) : m_act(std::move(act))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* dialog = dynamic_cast<AlertDialog*>(QApplication::activeModalWidget());
            // An approval is not modal: it is the alert shown on its own.
            for (QWidget* each : QApplication::topLevelWidgets())
                if (!dialog && each->isVisible())
                    dialog = dynamic_cast<AlertDialog*>(each);
            if (!dialog || dialog == m_last)
                return;
            m_last = dialog;
            m_timer.stop();
            m_act(*dialog);
        });
        m_timer.start(5);
    }

private:
    std::function<void(AlertDialog&)> m_act;
    QTimer m_timer;
    AlertDialog* m_last = nullptr;
};

class RealAlerts : public testing::Test {
protected:
    RealAlerts()
    {
        qtApp();
        installQtMainQueue();
        Prompts::setPresenter(nullptr);
        // Every key comes long after its alert showed, past a deliberate alert's quiet moment.
        AlertDialog::setClock([now = std::chrono::steady_clock::now()]() mutable { return now += std::chrono::minutes(1); });
    }
    ~RealAlerts() override
    {
        AlertDialog::setClock(nullptr);
        ostrel::terminal::QtMainQueue::uninstall();     // the tests after these drain the main queue themselves
    }
};

class RecordingReports : public FailureReports {
public:
    std::vector<std::string> titles;
    std::vector<std::chrono::system_clock::time_point> times;
    std::deque<std::optional<std::string>> decisions;
    int closedCount = 0;
    std::optional<std::string> record(const std::string& title, const std::exception&,
                                      std::chrono::system_clock::time_point now) override
    {
        titles.push_back(title);
        times.push_back(now);
        auto decision = decisions.empty() ? std::nullopt : decisions.front();
        if (!decisions.empty())
            decisions.pop_front();
        return decision;
    }
    void closed() override { ++closedCount; }
};

} // namespace

TEST_F(PromptLogic, ConfirmationsAskWithTheirLabelsAndAnswerOnlyForTheFirstButton)
{
    m_presenter->answers = {press(0), press(1), {std::nullopt, false, {}}};
    EXPECT_TRUE(Prompts::confirm("Delete web?", "It goes.", "Delete", Destructive::Yes));
    EXPECT_FALSE(Prompts::confirm("Quit Ostrel?", "Tabs close.", "Quit", Destructive::No));
    EXPECT_FALSE(Prompts::confirm("Lock?", "", "Lock", Destructive::No));   // ended another way
    ASSERT_EQ(m_presenter->shown.size(), 3u);
    const Alert& first = m_presenter->shown[0];
    EXPECT_EQ(first.messageText, "Delete web?");
    EXPECT_EQ(first.informativeText, "It goes.");
    EXPECT_EQ(first.buttons, (std::vector<std::string>{"Delete", "Cancel"}));
    EXPECT_EQ(first.firstIsDestructive, Destructive::Yes);
    EXPECT_EQ(m_presenter->shown[1].firstIsDestructive, Destructive::No);
    EXPECT_TRUE(first.fields.empty());
    EXPECT_FALSE(first.checkbox);
}

TEST_F(PromptLogic, TheOptionCountsOnlyWhenConfirmed)
{
    struct Case { const char* name; AlertAnswer answer; Prompts::ConfirmOption result; };
    const Case cases[] = {
        {"ticked then cancelled", press(1, {}, true), {false, false}},
        {"confirmed unticked", press(0, {}, false), {true, false}},
        {"confirmed ticked", press(0, {}, true), {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_presenter->answers = {c.answer};
        EXPECT_EQ(Prompts::confirm("Install gh?", "It is missing.", "Install", std::string("Also add it to my PATH")),
                  c.result);
        EXPECT_EQ(m_presenter->shown.back().checkbox, "Also add it to my PATH");
        EXPECT_EQ(m_presenter->shown.back().firstIsDestructive, Destructive::No);
    }
}

TEST_F(PromptLogic, SecretAndTextAnswers)
{
    struct Case { const char* name; AlertAnswer answer; AllowEmpty allowEmpty; std::optional<std::string> secret; std::optional<std::string> text; };
    const Case cases[] = {
        {"typed", press(0, {"p4ss"}), AllowEmpty::No, "p4ss", "p4ss"},
        {"empty confirmed", press(0, {""}), AllowEmpty::No, std::nullopt, std::nullopt},
        {"empty allowed", press(0, {""}), AllowEmpty::Yes, "", std::nullopt},
        {"only blanks", press(0, {" \t "}), AllowEmpty::No, " \t ", std::nullopt},
        {"padded", press(0, {"  Servers\t"}), AllowEmpty::No, "  Servers\t", "Servers"},
        {"line end stays", press(0, {" a\n"}), AllowEmpty::No, " a\n", "a\n"},
        {"cancelled with text", press(1, {"x"}), AllowEmpty::Yes, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_presenter->answers = {c.answer, c.answer};
        EXPECT_EQ(Prompts::secret("Restore", "Backup password", "Restore", c.allowEmpty), c.secret);
        EXPECT_EQ(Prompts::text("New folder", "Folder name", "Create", "init"), c.text);
    }
    const Alert& secret = m_presenter->shown[0];
    ASSERT_EQ(secret.fields.size(), 1u);
    EXPECT_EQ(secret.fields[0].echo, Echo::Secure);
    EXPECT_EQ(secret.fields[0].initial, "");
    const Alert& text = m_presenter->shown[1];
    EXPECT_EQ(text.fields, (std::vector<AlertField>{{"", "init", Echo::Plain}}));
    EXPECT_EQ(text.buttons, (std::vector<std::string>{"Create", "Cancel"}));
}

TEST_F(PromptLogic, KeyboardInteractiveQuestions)
{
    EXPECT_EQ(Prompts::answer("web", "anything", {}), std::vector<std::string>{});
    EXPECT_TRUE(m_presenter->shown.empty());

    const std::vector<KeyboardPrompt> prompts = {{" Password: ", false}, {"Token::", true}, {"Code", true}};
    m_presenter->answers = {press(0, {" a ", "", "c"}), press(1, {"x", "y", "z"})};
    EXPECT_EQ(Prompts::answer("web", "Two steps.", prompts), (std::vector<std::string>{" a ", "", "c"}));
    EXPECT_EQ(Prompts::answer("web", "Two steps.", prompts), std::nullopt);
    const Alert& alert = m_presenter->shown[0];
    EXPECT_EQ(alert.messageText, "Sign in to web");
    EXPECT_EQ(alert.informativeText, "The server asks for more before it signs you in. What is in the box is its own "
                                     "text, not Ostrel's.");
    EXPECT_EQ(alert.outside, (OutsideWords{"From the server", "Two steps."}));
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    EXPECT_EQ(alert.fields, (std::vector<AlertField>{
                                {"Password", "", Echo::Secure}, {"Token:", "", Echo::Plain}, {"Code", "", Echo::Plain}}));
}

// An outside caller's question: its footnote after the message, who asks and what waits
// behind it in the status line, and "Refuse the rest" only where it names who asks.
TEST_F(PromptLogic, ApprovalsShowTheFootnoteWhoAsksAndRefuseTheRest)
{
    struct Case {
        std::optional<std::string> footnote;
        std::optional<ostrel::core::QuestionAsker> asker;
        const char* body;
        std::vector<std::string> buttons;
        const char* status;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Run ls?", {"Allow", "Cancel"}, "2 more questions are waiting."},
        {"", ostrel::core::QuestionAsker{"k", "claude-code (node)"}, "Run ls?\n\n", {"Allow", "Cancel", "Refuse the rest"},
         "Asked by claude-code (node).\n2 more questions are waiting."},
        {"Also asked on Pixel.", ostrel::core::QuestionAsker{"k", "Pixel"}, "Run ls?\n\nAlso asked on Pixel.",
         {"Allow", "Cancel", "Refuse the rest"}, "Asked by Pixel.\n2 more questions are waiting."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        m_presenter->answers = {press(2)};
        std::optional<size_t> chosen;
        const QuestionSpec spec{"Allow a command?", "Run ls?", "Allow", true, c.footnote, c.asker};
        Prompts::approval(spec, Prompts::approvalStatus(spec, "2 more questions are waiting."),
                          std::make_shared<AlertEnding>(), [&](std::optional<size_t> button, auto) { chosen = button; });
        EXPECT_EQ(chosen, size_t{2});
        const Alert& shown = m_presenter->shown.back();
        EXPECT_EQ(shown.informativeText, c.body);
        EXPECT_EQ(shown.buttons, c.buttons);
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.firstIsDestructive, Destructive::Yes);
        EXPECT_EQ(shown.deliberate, Deliberate::Yes);
    }
}

TEST_F(PromptLogic, FailuresGoThroughTheReportsAndShowOnlyWhatTheyAllow)
{
    auto reports = std::make_shared<RecordingReports>();
    Prompts::setFailureReports(reports);
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    auto now = start;
    Prompts::setClock([&now] { return now; });

    reports->decisions = {"Couldn't delete it:\n\nThe vault is locked.", std::nullopt};
    m_presenter->answers = {press(0)};
    Prompts::failed("Couldn't delete it", std::runtime_error("The vault is locked."));
    now += std::chrono::seconds(5);
    Prompts::failed("Couldn't delete it", std::runtime_error("The vault is locked."));

    ASSERT_EQ(m_presenter->shown.size(), 1u);   // the counted failure shows nothing
    EXPECT_EQ(m_presenter->shown[0].messageText, "Ostrel");
    EXPECT_EQ(m_presenter->shown[0].informativeText, "Couldn't delete it:\n\nThe vault is locked.");
    EXPECT_EQ(m_presenter->shown[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(reports->titles.size(), 2u);      // both recorded
    EXPECT_EQ(reports->times, (std::vector{start, start + std::chrono::seconds(5)}));
    EXPECT_EQ(reports->closedCount, 1);

    Prompts::setFailureReports(nullptr);
    Prompts::setClock(nullptr);
}

TEST_F(PromptLogic, TheErrorLogDecidesWhichFailuresShow)
{
    const auto logFile = ostrel::platform::Paths::logsFolder() / "prompts-errors.log";
    ostrel::core::ErrorReports::setLogPath(logFile);
    std::vector<ostrel::core::ReportedError> sunk;
    ostrel::core::ErrorReports::setSink([&sunk](const ostrel::core::ReportedError& e) { sunk.push_back(e); });
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000));
    Prompts::setClock([&now] { return now; });
    m_presenter->answers = {press(0), press(0), press(0), press(0), press(0), press(0)};

    // Alerts of one kind: four in a minute, then quiet; every failure is logged and sunk.
    for (int i = 0; i < 6; ++i) {
        Prompts::failed("Couldn't make the folder", std::runtime_error("The name is taken."));
        now += std::chrono::seconds(1);
    }
    ostrel::core::ErrorReports::setSink(nullptr);
    ostrel::core::ErrorReports::setLogPath(std::nullopt);
    Prompts::setClock(nullptr);

    ASSERT_EQ(m_presenter->shown.size(), 4u);
    EXPECT_EQ(m_presenter->shown[0].messageText, "Ostrel");
    EXPECT_EQ(m_presenter->shown[0].informativeText.rfind("Couldn't make the folder:\n\nThe name is taken.", 0), 0u);
    EXPECT_NE(m_presenter->shown[0].informativeText.find(ostrel::core::ErrorReports::DetailsSentence), std::string::npos);
    EXPECT_EQ(sunk.size(), 6u);
    EXPECT_EQ(sunk[0].type, "std::runtime_error");
    std::ifstream in(logFile);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t entries = 0;
    for (size_t at = log.find("std::runtime_error: The name is taken."); at != std::string::npos;
         at = log.find("std::runtime_error: The name is taken.", at + 1))
        ++entries;
    EXPECT_EQ(entries, 6u);
}

TEST_F(PromptLogic, OnlyTheMainThreadMayAsk)
{
    std::atomic<bool> threw{false};
    std::thread worker([&threw] {
        try {
            Prompts::confirm("t", "m", "OK", Destructive::No);
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    worker.join();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(m_presenter->shown.empty());
}

TEST_F(RealAlerts, ConfirmDialogAnswersToItsButtonsAndEscape)
{
    {
        AlertAnswerer answerer([](AlertDialog& dialog) {
            ASSERT_EQ(dialog.buttons().size(), 2);
            EXPECT_EQ(dialog.buttons()[0]->text(), "Rename");
            EXPECT_EQ(dialog.buttons()[1]->text(), "Cancel");
            EXPECT_TRUE(dialog.buttons()[0]->isDefault());
            // The first button stands at the trailing edge.
            EXPECT_GT(dialog.buttons()[0]->x(), dialog.buttons()[1]->x());
            QTest::keyClick(&dialog, Qt::Key_Return);
        });
        EXPECT_TRUE(Prompts::confirm("Rename web?", "", "Rename", Destructive::No));
    }
    {
        AlertAnswerer answerer([](AlertDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); });
        EXPECT_FALSE(Prompts::confirm("Delete web?", "Gone for good.", "Delete", Destructive::Yes));
    }
    {
        AlertAnswerer answerer([](AlertDialog& dialog) {
            QTest::mouseClick(dialog.checkbox(), Qt::LeftButton, {}, QPoint(6, dialog.checkbox()->height() / 2));
            QTest::mouseClick(dialog.buttons()[0], Qt::LeftButton);
        });
        EXPECT_EQ(Prompts::confirm("Install gh?", "", "Install", std::string("Add to PATH")),
                  (Prompts::ConfirmOption{true, true}));
    }
}

namespace {

// A key event as the window system delivers it; a repeat is a key held down since before.
void key(QWidget* to, QEvent::Type type, Qt::Key code, Qt::KeyboardModifiers modifiers = {}, bool repeat = false)
{
    const QString text = code == Qt::Key_Return ? QStringLiteral("\r") : code == Qt::Key_Space ? QStringLiteral(" ") : QString();
    QKeyEvent event(type, code, modifiers, text, repeat);
    QApplication::sendEvent(to, &event);
}

void press(QWidget* to, Qt::Key code, Qt::KeyboardModifiers modifiers = {})
{
    key(to, QEvent::KeyPress, code, modifiers);
    key(to, QEvent::KeyRelease, code, modifiers);
}

} // namespace

// Questions that approve or destroy: Cancel is the default and has the focus, so a Return
// meant for a terminal, or a key held down since before the question showed, never approves;
// a deliberate act does. Each row's keys go to whichever widget has the focus.
TEST_F(RealAlerts, ApprovalsAndDestructiveQuestionsTakeADeliberateAct)
{
    struct Case {
        const char* name;
        std::function<void(AlertDialog&)> keys;
        bool approved;
    };
    const auto focused = [](AlertDialog& dialog) { return dialog.focusWidget() ? dialog.focusWidget() : &dialog; };
    const Case cases[] = {
        {"Return", [&](AlertDialog& d) { press(focused(d), Qt::Key_Return); }, false},
        {"Return held since before", [&](AlertDialog& d) {
             for (int i = 0; i < 3; ++i) {
                 key(focused(d), QEvent::KeyPress, Qt::Key_Return, {}, true);
                 key(focused(d), QEvent::KeyRelease, Qt::Key_Return, {}, true);
             }
             key(focused(d), QEvent::KeyRelease, Qt::Key_Return);
             EXPECT_TRUE(d.isVisible());   // nothing happened: the person still decides
             press(focused(d), Qt::Key_Escape);
         }, false},
        {"Tab, then Return", [&](AlertDialog& d) {
             press(focused(d), Qt::Key_Tab);
             EXPECT_NE(d.focusWidget(), d.buttons()[0]);
             press(focused(d), Qt::Key_Return);
         }, false},
        {"Tab, then Space", [&](AlertDialog& d) {
             press(focused(d), Qt::Key_Tab);
             press(focused(d), Qt::Key_Space);
         }, false},
        {"Return on the button itself", [&](AlertDialog& d) { press(d.buttons()[0], Qt::Key_Return); }, false},
        {"Ctrl+Return", [&](AlertDialog& d) {
             key(focused(d), QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
             press(focused(d), Qt::Key_Return, Qt::ControlModifier);
             key(focused(d), QEvent::KeyRelease, Qt::Key_Control);
         }, true},
        {"Ctrl+Return held since before", [&](AlertDialog& d) {
             key(focused(d), QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, true);
             EXPECT_TRUE(d.isVisible());
             press(focused(d), Qt::Key_Escape);
         }, false},
        // Qt on X reports the server's repeats of a held key as new presses: the chord's
        // Return comes with Control down, but neither key went down while the alert was up.
        {"Ctrl+Return held since before, its repeats as new presses", [&](AlertDialog& d) {
             for (int i = 0; i < 3; ++i)
                 key(focused(d), QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
             EXPECT_TRUE(d.isVisible());
             press(focused(d), Qt::Key_Escape);
         }, false},
        {"a click", [&](AlertDialog& d) { QTest::mouseClick(d.buttons()[0], Qt::LeftButton); }, true},
    };
    const std::function<bool()> questions[] = {
        [] { return Prompts::confirm("Delete web?", "Gone for good.", "Delete", Destructive::Yes); },
        [] { return approved({"Let an AI tool delete web?", "", "Delete", true, {}, ostrel::core::QuestionAsker{"k", "claude-code"}}); },
        [] { return Prompts::choose("Restore this backup?", "", {"Replace", "Merge", "Cancel"}, Destructive::Yes) == size_t{0}; },
    };
    for (const auto& question : questions) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            AlertAnswerer answerer([&](AlertDialog& dialog) {
                const auto cancel = std::find_if(dialog.buttons().begin(), dialog.buttons().end(),
                                                 [](QPushButton* b) { return b->text() == "Cancel"; });
                ASSERT_NE(cancel, dialog.buttons().end());
                EXPECT_TRUE((*cancel)->isDefault());
                EXPECT_EQ(dialog.focusWidget(), *cancel);
                c.keys(dialog);
            });
            EXPECT_EQ(question(), c.approved);
        }
    }
}

TEST_F(RealAlerts, TypingStartsInTheFieldAndReturnAccepts)
{
    AlertAnswerer answerer([](AlertDialog& dialog) {
        ASSERT_EQ(dialog.fields().size(), 1);
        EXPECT_EQ(dialog.fields()[0]->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog.fields()[0]->size(), QSize(280, 24));
        // The field takes the typing once the window is active (an alert raised over another
        // application is not activated until the person clicks it).
        EXPECT_EQ(dialog.focusWidget(), dialog.fields()[0]);
        QTest::keyClicks(dialog.fields()[0], "  hunter2");
        QTest::keyClick(dialog.fields()[0], Qt::Key_Return);
    });
    EXPECT_EQ(Prompts::secret("Restore", "Backup password", "Restore"), "  hunter2");
}

TEST_F(RealAlerts, KeyboardInteractiveStack)
{
    AlertAnswerer answerer([](AlertDialog& dialog) {
        ASSERT_EQ(dialog.fields().size(), 2);
        ASSERT_NE(dialog.fieldStack(), nullptr);
        EXPECT_EQ(dialog.fieldStack()->size(), QSize(280, 104));
        EXPECT_EQ(dialog.fields()[0]->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog.fields()[1]->echoMode(), QLineEdit::Normal);
        dialog.fields()[0]->setText("pw");
        dialog.fields()[1]->setText("123456");
        QTest::mouseClick(dialog.buttons()[0], Qt::LeftButton);
    });
    EXPECT_EQ(Prompts::answer("web", "", {{"Password:", false}, {"Code", true}}),
              (std::vector<std::string>{"pw", "123456"}));
}

// Any question may quote a name someone else wrote: a direction override, a zero-width space or
// a tag character in it shows as a replacement mark in the headline, the body and the check
// box alike, while Ostrel's own line breaks stay.
TEST_F(RealAlerts, EveryQuestionShowsTheNamesItQuotesThroughTheOutsideTextFilter)
{
    const std::string name = "photo\u202Egnp.exe\u200B\U000E0041";
    const QString shown = QStringLiteral("photo\uFFFDgnp.exe\uFFFD\uFFFD");
    AlertAnswerer answerer([&](AlertDialog& dialog) {
        QStringList texts;
        for (const auto* label : dialog.findChildren<QLabel*>())
            texts << label->text();
        ASSERT_TRUE(dialog.checkbox());
        texts << dialog.checkbox()->text();
        EXPECT_TRUE(texts.contains(QStringLiteral("Delete ") + shown)) << texts.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(texts.contains(QStringLiteral("\"") + shown + QStringLiteral("\" goes.\nThis can't be undone.")))
            << texts.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(texts.contains(QStringLiteral("Also ") + shown));
        for (const QString& text : texts)
            EXPECT_FALSE(text.contains(QChar(0x202E)) || text.contains(QChar(0x200B))) << text.toStdString();
        QTest::mouseClick(dialog.buttons()[1], Qt::LeftButton);
    });
    EXPECT_EQ(Prompts::confirm("Delete " + name, "\"" + name + "\" goes.\nThis can't be undone.", "Delete", "Also " + name),
              Prompts::ConfirmOption{});
}

// A server's keyboard-interactive request is its own text: however it is written (Ostrel's own
// password question word for word, a direction override, 200 lines and up to the library's 100
// prompts), it shows apart under "From the server", on a bounded number of lines, and the alert
// fits the screen with both buttons in view.
TEST_F(RealAlerts, AServersSignInQuestionsShowAsItsOwnAndFitTheScreen)
{
    for (const int promptCount : {1, 20, 100}) {
        SCOPED_TRACE(promptCount);
        std::string instruction = "Password for root@web.example\nevil\u202Egnp.exe";
        for (int i = 0; i < 200; ++i)
            instruction += "\nline " + std::to_string(i);
        std::vector<KeyboardPrompt> prompts;
        for (int i = 0; i < promptCount; ++i)
            prompts.push_back({"Code " + std::to_string(i) + std::string(300, 'x') + ":", true});
        bool seen = false;
        AlertAnswerer answerer([&](AlertDialog& dialog) {
            seen = true;
            QCoreApplication::processEvents();
            const QRect screen = dialog.screen()->availableGeometry();
            EXPECT_LE(dialog.height(), screen.height());
            EXPECT_LE(dialog.width(), screen.width());
            for (auto* button : dialog.buttons()) {
                EXPECT_TRUE(button->isVisible());
                EXPECT_TRUE(dialog.rect().contains(button->geometry())) << button->text().toStdString();
            }
            // The server's words are in the frame, under the caption, and nowhere else.
            QWidget* frame = dialog.outsideFrame();
            EXPECT_TRUE(frame);
            if (!frame)
                return;
            EXPECT_TRUE(ostrel::app::test::labelTexts(*frame).contains(QStringLiteral("FROM THE SERVER")));
            const auto* words = frame->findChild<QLabel*>(QStringLiteral("outsideWords"));
            EXPECT_TRUE(words);
            if (words) {
                EXPECT_TRUE(words->text().startsWith(QStringLiteral("Password for root@web.example\nevil\uFFFDgnp.exe")));
                EXPECT_EQ(words->text().count(QLatin1Char('\n')) + 1, AlertDialog::OutsideLines);
            }
            for (auto* label : dialog.findChildren<QLabel*>()) {
                if (label->text().contains(QStringLiteral("Password for root"))) {
                    EXPECT_TRUE(frame->isAncestorOf(label)) << "the server's words outside its frame";
                }
                EXPECT_LE(label->text().size(), AlertDialog::OutsideLineLength * AlertDialog::OutsideLines + 100);
            }
            const auto* leftOut = dialog.findChild<QLabel*>(QStringLiteral("outsideLeftOut"));
            EXPECT_TRUE(leftOut && leftOut->text() == QStringLiteral("182 more lines it sent are not shown."));
            EXPECT_EQ(dialog.fields().size(), promptCount);
            for (auto* field : dialog.fields())
                EXPECT_TRUE(frame->isAncestorOf(field));
            QTest::mouseClick(dialog.buttons()[1], Qt::LeftButton);
        });
        EXPECT_EQ(Prompts::answer("web", instruction, prompts), std::nullopt);
        EXPECT_TRUE(seen);
    }
}

// The queue takes an approval down through its ending, from the main thread, whatever stands
// in front of it, and the person's windows stay usable meanwhile: nothing is modal.
TEST_F(RealAlerts, AnEndingTakesTheApprovalDownAndNothingIsModalMeanwhile)
{
    const auto ending = std::make_shared<AlertEnding>();
    std::optional<std::optional<size_t>> chosen;
    QPointer<AlertDialog> shown;
    AlertAnswerer answerer([&](AlertDialog& dialog) {
        shown = &dialog;
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        dialog.setStatus("1 more question is waiting: 1 from python3.");
        ostrel::platform::MainQueue::post([ending] { ending->end(); });
    });
    Prompts::approval({"Allow a command?", "ls", "Allow", false, {}, ostrel::core::QuestionAsker{"k", "claude-code"}}, "", ending,
                      [&](std::optional<size_t> button, auto) { chosen = button; });
    ASSERT_TRUE(waitFor([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, std::nullopt);
    EXPECT_TRUE(waitFor([&] { return shown.isNull(); })) << "the approval was not let go";
}

// Where nothing handed the main queue to Qt's event loop (a helper mode that drains it itself),
// an alert lends the queue to its modal loop, so a racing answer still closes it, and hands it
// back when it goes: kept, every later post would wait for an event loop that nobody runs.
TEST(AlertOverADrainedQueue, HasTheQueueOnlyWhileItIsUp)
{
    qtApp();
    ostrel::terminal::QtMainQueue::uninstall();
    Prompts::setPresenter(nullptr);
    bool stuck = false;
    QTimer rescue;      // ends an alert nothing closed, so a fault fails instead of hanging
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&stuck] {
        stuck = true;
        if (auto* dialog = dynamic_cast<AlertDialog*>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    rescue.start(10000);
    Prompts::working("Checking…", "", [](std::function<void()> close) {
        close();
        return true;
    });
    EXPECT_FALSE(stuck);
    bool ran = false;
    ostrel::platform::MainQueue::post([&ran] { ran = true; });
    EXPECT_EQ(ostrel::platform::MainQueue::drain(), 1);
    EXPECT_TRUE(ran);
}

TEST_F(RealAlerts, ALateCloserLeavesTheNextDialogAlone)
{
    const auto ending = std::make_shared<AlertEnding>();
    {
        AlertAnswerer answerer([](AlertDialog& dialog) { QTest::mouseClick(dialog.buttons()[0], Qt::LeftButton); });
        EXPECT_TRUE(approved({"Allow?", "ls", "Allow", false, {}}, ending));
    }
    // The approval's ending comes late, while an unrelated question is up.
    bool stillUpAfterClose = false;
    AlertAnswerer answerer([&](AlertDialog& dialog) {
        ostrel::platform::MainQueue::post([ending] { ending->end(); });
        ostrel::platform::MainQueue::post([&stillUpAfterClose, guard = QPointer<AlertDialog>(&dialog)] {
            // Runs after the closer's own hop: the dialog must still be the front one.
            stillUpAfterClose = guard && QApplication::activeModalWidget() == guard.data();
            if (guard)
                QTest::mouseClick(guard->buttons()[0], Qt::LeftButton);
        });
    });
    EXPECT_TRUE(Prompts::confirm("Quit Ostrel?", "", "Quit", Destructive::Yes));
    EXPECT_TRUE(stillUpAfterClose);
}

TEST_F(RealAlerts, InTheBackgroundTheAlertFloatsCentredWithoutActivating)
{
    Alert alert{"Ostrel", "Couldn't connect:\n\nRefused.", {"OK"}, Destructive::No, std::nullopt, {}};
    AlertDialog background(alert, Activity::Background);
    EXPECT_TRUE(background.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(background.testAttribute(Qt::WA_ShowWithoutActivating));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((background.frameGeometry().center() - screen.center()).manhattanLength(), 2);

    // For a person to look at: the alert as the application draws it.
    Alert question{"Host key has CHANGED", "The key for web:22 is different from the one you trusted before.",
                   {"Replace key and connect", "Cancel"}, Destructive::Yes, std::string("Remember for this host"), {}};
    AlertDialog shown(question, Activity::Active);
    shown.show();
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    EXPECT_TRUE(shown.grab().save(QStringLiteral(OSTREL_TEST_ARTIFACTS) + "/alert-dark.png"));

    AlertDialog front(alert, Activity::Active);
    EXPECT_FALSE(front.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(front.testAttribute(Qt::WA_ShowWithoutActivating));
}
