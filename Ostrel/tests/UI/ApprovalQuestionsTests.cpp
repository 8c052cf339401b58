// Every question the application puts up for an AI tool, the assistant, a phone or a destructive
// action, asked through the code that asks it in the running application and answered with real
// keys on the X server: no key sequence a person types into a terminal approves any of them, and
// keys typed as one shows go nowhere. A click or the stated chord does approve, so the table also
// shows the keys reached the alert. A source check keeps the tables whole: each call in the
// application that asks such a question is one of their rows.

#include "ComposedApp.h"
#include "Completion/CompletionFixture.h"
#include "Files/FilesFixture.h"

#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/App/OstrelApp.h"
#include "Ostrel/App/QtMainQueue.h"
#include "OstrelTerminalView/QtMainQueue.h"
#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/App/WorkspaceHost.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/AssistantWindowHost.h"
#include "Ostrel/Assistant/ModelsModel.h"
#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Backups/BackupFlows.h"
#include "Ostrel/Files/EditorWindow.h"
#include "Ostrel/Files/FilesPanelModel.h"
#include "Ostrel/People/PeopleForms.h"
#include "Ostrel/People/PeopleSheets.h"
#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/App/SheetPresenter.h"
#include "Ostrel/Snippets/SnippetDialogs.h"
#include "Ostrel/Snippets/SnippetsPage.h"
#include "Ostrel/Team/TeamCard.h"
#include "Ostrel/Transfer/TransferModel.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Control/ControlService.h"
#include "Ostrel/Phone/PhoneFeature.h"
#include "Ostrel/Team/TeamFeature.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/QuestionWindow.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "OstrelTerminalView/TerminalView.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/PhoneRace.h"
#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Error.h"
#include "OstrelAppCore/Phone/PhoneAskBackend.h"
#include "OstrelPhoneControl/PairRegistry.h"
#include "OstrelVault/VaultBackup.h"
#include "testsupport/Backend.h"
#include "testsupport/Command.h"
#include "testsupport/Keyring.h"

#include "OstrelSourceDir.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QLabel>
#include <QSet>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace ostrel::app::test {
namespace {

using namespace std::chrono_literals;

// How the question's alert of one run ended, and the alerts the caller put up after it.
struct Run {
    std::optional<size_t> answer;
    std::vector<std::string> after;
};

// Runs `act` on the question's AlertDialog once it shows, from the event loop of its modal run,
// and keeps how it ended. The question is the first alert, or the first with the headline
// `title` when one is given: an alert before it (the text a flow asks for first) is filled in
// and answered with its first button. Any alert after it (what the caller tells once it acted)
// is closed with its first button and its headline kept.
class OnEachAlert : public QObject {
public:
    static constexpr std::chrono::milliseconds AnsweredWithin{10000};

    OnEachAlert(Run& run, const char* title, std::function<void(AlertDialog&)> act)
        : m_run(run), m_title(title), m_act(std::move(act))
    {
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* dialog = dynamic_cast<AlertDialog*>(watched); dialog && !m_seen.contains(dialog)) {
                m_seen.insert(dialog);
                const auto labels = dialog->findChildren<QLabel*>();
                const std::string headline = labels.isEmpty() ? std::string() : labels.front()->text().toStdString();
                const bool question = !m_asked && (!m_title || headline == m_title);
                const bool before = !m_asked && !question;
                m_asked = m_asked || question;
                if (question)
                    connect(dialog, &QDialog::finished, this, [this, dialog] { m_run.answer = dialog->takeAnswer().button; });
                QTimer::singleShot(0, this, [this, question, before, headline, guard = QPointer<AlertDialog>(dialog)] {
                    if (!guard)
                        return;
                    if (question) {
                        m_act(*guard);
                        // The keys or the click have been given: a question still up a while
                        // later took none of them, and the caller behind it would wait on.
                        QTimer::singleShot(AnsweredWithin, this, [guard] {
                            if (!guard || !guard->isVisible())
                                return;
                            ADD_FAILURE() << "the question is still up " << AnsweredWithin.count()
                                          << " ms after it was answered";
                            guard->reject();
                        });
                        return;
                    }
                    if (before)
                        for (auto* field : guard->fields())
                            field->setText(QStringLiteral("clean up everything"));
                    else
                        m_run.after.push_back(headline);
                    if (!guard->buttons().isEmpty())
                        guard->buttons()[0]->click();
                });
            }
        return false;
    }

private:
    Run& m_run;
    const char* m_title;
    std::function<void(AlertDialog&)> m_act;
    QSet<AlertDialog*> m_seen;
    bool m_asked = false;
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

// Counts the mouse button releases the application receives, ahead of any alert's own filter.
class MouseReleases : public QObject {
public:
    MouseReleases() { qApp->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease)
            ++count;
        return false;
    }
    int count = 0;
};

// Counts the presses of Return the application receives, repeats too.
class ReturnPresses : public QObject {
public:
    ReturnPresses() { qApp->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return)
            ++count;
        return false;
    }
    int count = 0;
};

// An AI tool's question, asked as its call asks it: off the main thread, through the control
// service's own questions and dialog. Refused when the question throws its refusal.
bool fromAToolCall(const std::function<void(core::ToolQuestions&)>& ask)
{
    const auto queue = core::QuestionQueue::make(std::make_shared<QuestionWindow>());
    ControlService service({}, nullptr, queue);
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
    // The question ends within moments of its answer (OnEachAlert fails one that stays up).
    waitFor([&] { return done.load(); }, 30s);
    call.join();
    return yes;
}

// A question an outside caller puts through the question queue, waited for as its caller
// waits: off the main thread. The queue's own window shows it.
bool fromTheQueue(const core::QuestionSpec& spec)
{
    const auto queue = core::QuestionQueue::make(std::make_shared<QuestionWindow>());
    std::atomic<bool> done{false};
    bool yes = false;
    core::DialogHandle handle;
    std::thread caller([&] {
        yes = queue->ask(spec, handle);
        done = true;
    });
    if (!waitFor([&] { return done.load(); }, 30s))
        handle.closeLocal();
    caller.join();
    return yes;
}

// One question, asked through the caller that asks it in the application. `site` is that
// caller's file, for the source check; none for another question through the same call as the
// row before it. `ask` answers whether the caller acted as approved. `title`: the question's
// headline, when the flow puts up another alert first.
struct Question {
    const char* name;
    const char* site;
    std::function<bool()> ask;
    const char* title = nullptr;
};

// Puts each question up under each key sequence on the X server and checks what it answered.
class DeliberateKeys {
public:
    DeliberateKeys() { AlertDialog::setClock([this] { return m_now; }); }
    ~DeliberateKeys() { AlertDialog::setClock(nullptr); }
    DeliberateKeys(const DeliberateKeys&) = delete;
    DeliberateKeys& operator=(const DeliberateKeys&) = delete;

    // How the question of the run under way ended, and what came after it.
    const Run& run() const { return m_run; }

    void expectEach(const std::vector<Question>& questions)
    {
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
            {"clicks on its button as it shows go nowhere", [this](AlertDialog& dialog) {
                 // A double click meant for the terminal under the pointer, where the alert
                 // came up.
                 MouseReleases seen;
                 const QPoint at = dialog.buttons()[0]->mapToGlobal(dialog.buttons()[0]->rect().center());
                 xdotool("mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y())
                         + " click --repeat 2 --delay 60 1");
                 EXPECT_TRUE(waitFor([&] { return seen.count >= 2; })) << seen.count;
                 EXPECT_TRUE(dialog.isVisible()) << "a click as the question showed answered it";
                 pastTheQuiet();
                 if (dialog.isVisible())
                     dialog.reject();
             }, false},
            {"Ctrl+Return held down from as it showed", [this](AlertDialog& dialog) {
                 // The X server repeats the held key, and Qt reports each repeat as a new press.
                 ReturnPresses seen;
                 xdotool("keydown ctrl+Return");
                 EXPECT_TRUE(waitFor([&] { return seen.count >= 1; }));
                 pastTheQuiet();
                 EXPECT_TRUE(waitFor([&] { return seen.count >= 4 || !dialog.isVisible(); })) << seen.count;
                 xdotool("keyup ctrl+Return");
                 if (dialog.isVisible())
                     dialog.reject();
             }, false},
            {"Ctrl+Return", [this](AlertDialog&) { pastTheQuiet(); xdotool("key ctrl+Return"); }, true},
            {"a click", [this](AlertDialog& dialog) {
                 pastTheQuiet();
                 QTest::mouseClick(dialog.buttons()[0], Qt::LeftButton);
             }, true},
        };
        for (const auto& question : questions) {
            for (const auto& k : keys) {
                SCOPED_TRACE(std::string(question.name) + ", " + k.name);
                m_run = {};
                bool stated = false;
                bool asked = false;
                OnEachAlert answer(m_run, question.title, [&](AlertDialog& dialog) {
                    asked = true;
                    stated = dialog.findChild<QWidget*>(QStringLiteral("deliberateHint")) != nullptr;
                    if (!activate(dialog)) {
                        ADD_FAILURE() << "the alert never took the keyboard";
                        dialog.reject();
                        return;
                    }
                    k.act(dialog);
                });
                EXPECT_EQ(question.ask(), k.approved);
                EXPECT_TRUE(asked) << "the caller put up no question";
                EXPECT_TRUE(stated) << "the alert does not say how to approve it";
                // The first wrong answer ends the run: the same slip would cost every question
                // its wait again.
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }

private:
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
    Run m_run;
};

bool onAScreen()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    EXPECT_TRUE(hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    return true;
}

const Question Questions[] = {
    {"unknown host key (an AI tool's open_session)", "Ostrel/Connections/SignInQuestions.cpp", [] {
         return Connections::askToTrust({"10.0.0.7", 22, "ssh-ed25519", "Zm9vYmFy", {}}, {KeyTrust::Unknown, {}});
     }},
    {"changed host key", "Ostrel/Connections/SignInQuestions.cpp", [] {
         return Connections::askToTrust({"10.0.0.7", 22, "ssh-ed25519", "Zm9vYmFy", {}},
                                        {KeyTrust::Changed, std::string("b2xkb25l")});
     }},
    {"an AI tool may use a client", "Ostrel/UI/QuestionWindow.cpp", [] {
         return fromAToolCall([](core::ToolQuestions& questions) {
             questions.allow("client:web", "Let an AI tool use web-1?", "It asked to open a session.",
                             core::ToolQuestions::Target{"web-1", {}}, nullptr);
         });
     }},
    {"an AI tool may delete", nullptr, [] {
         return fromAToolCall([](core::ToolQuestions& questions) {
             questions.ask("Let an AI tool delete /srv/old?", "On web-1. This can't be undone.", "Delete",
                           core::ToolQuestions::Target{"web-1", {}}, {.destructive = true}, nullptr);
         });
     }},
    {"the organisation's question for an AI tool", nullptr, [] {
         return fromAToolCall([](core::ToolQuestions& questions) {
             if (!questions.teamAsk("Run this command?", "An AI tool wants to run a command: ls", nullptr))
                 throw core::ControlError("refused");
         });
     }},
    {"Claude Code's permission question", nullptr, [] {
         return fromTheQueue({"Let Claude Code run a command?", "ls -la", "Allow", false, {},
                              core::QuestionAsker{"claude-hook", "Claude Code"}});
     }},
    {"the assistant's tool question", "Ostrel/Assistant/AssistantWindowHost.cpp", [] {
         return AssistantWindowHost::question("Let the assistant read your command history?",
                                              "It searches the commands you ran for \"deploy\".", "Allow") ==
                core::HostAnswer::Yes;
     }},
    {"the organisation's question for the assistant", "Ostrel/Team/TeamFeature.cpp", [] {
         return TeamFeature::askForTheAssistant("Allow the assistant to run a command?", "uptime");
     }},
    {"a phone may use this computer's assistant", nullptr, [] {
         phonecontrol::PhonePair pair;
         pair.peerName = "Pixel";
         const auto queue = core::QuestionQueue::make(std::make_shared<QuestionWindow>());
         std::optional<bool> told;
         queue->ask(PhoneFeature::shareTheAssistant(pair), [&](bool yes) { told = yes; });
         waitFor([&] { return told.has_value(); }, 30s);
         queue->close();
         waitFor([&] { return told.has_value(); });
         return told.value_or(false);
     }},
    // A sign-in question an AI tool's connect raises, answered with nothing typed (its own test
    // below types at it): going on is what approves it.
    {"the password an AI tool's connect asks for", "Ostrel/Connections/SignInQuestions.cpp", [] {
         data::ClientRow client;
         client.id = data::Guid::random();
         client.name = "web-1";
         client.protocol = "ssh";
         client.host = "10.0.0.7";
         client.username = "deploy";
         const core::AiActor actor{std::string("some-tool")};
         try {
             Connections::create(nullptr)->sshOptions(client, 80, 24, Questions::MayAsk, &actor);
             return true;
         } catch (const CancelledError&) {
             return false;
         }
     }},
    {"a paste of several lines that nothing brackets", "Ostrel/Tabs/TabTerminalView.cpp", [] {
         TabTerminalView view;
         return view.widget()->confirmPaste(terminal::KeyEncoder::PasteShape{3, false});
     }},
    // The two kinds of destructive question themselves; their callers are the rows below.
    {"a destructive confirmation", nullptr, [] {
         return Prompts::confirm("Delete web-1?", "Its saved login goes too.", "Delete", Destructive::Yes);
     }},
    {"a destructive choice", nullptr, [] {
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
    }
    // The tests after these drain the main queue themselves.
    ~ApprovalQuestions() override { terminal::QtMainQueue::uninstall(); }
};

TEST_F(ApprovalQuestions, NoTerminalKeysApproveOnlyAClickOrTheChordOnAScreen)
{
    if (!onAScreen())
        GTEST_SKIP() << "needs an X server; make test starts one";
    DeliberateKeys keys;
    keys.expectEach({std::begin(Questions), std::end(Questions)});
}

// Each destructive question, put up by the page or flow a person uses to act, in the running
// demo: a row answers whether the caller then did what it asked about.
class DestructiveQuestions : public ComposedApp {
public:
    static std::vector<Question> rows(DestructiveQuestions* f);

protected:
    DestructiveQuestions() { installQtMainQueue(); }
    ~DestructiveQuestions() override
    {
        terminal::QtMainQueue::uninstall();
        EditorWindowController::closeAll();
        m_signInWindow.reset();
        m_others.clear();
        m_owner.reset();
    }

    static core::ClientDraft doomedClient()
    {
        core::ClientDraft draft;
        draft.name = "doomed";
        draft.protocolName = "ssh";
        draft.host = "10.0.0.9";
        return draft;
    }
    static bool holds(const core::Workspace& workspace, const data::ClientRow& client)
    {
        const auto clients = workspace.clients();
        return std::any_of(clients.begin(), clients.end(), [&](const auto& each) { return each.id == client.id; });
    }

    // An editor window with unsaved edits, as the lock, quit and sign-out questions name them.
    void keepUnsavedEdits()
    {
        if (!EditorWindowController::unsaved().empty())
            return;
        const auto file = platform::Paths::home() / "notes.txt";
        writeFile(file, "draft\n");
        const auto local = core::RemoteFs::local();
        auto editor = std::make_shared<EditorWindowController>("This computer:" + file.string(), local->readText(file),
                                                               local, file.string(), local->stat(file), std::nullopt,
                                                               [] {});
        EditorWindowController::open().push_back(editor);
        editor->present();
        QTest::keyClicks(editor->textView(), "more ");
        m_unsaved = editor;
    }

    // Another running demo, for a question whose yes ends the signed-in period.
    std::shared_ptr<AppState> otherDemo()
    {
        auto demo = AppState::make({"ostrel", "--demo"}, AppComposition::parts());
        EXPECT_TRUE(demo->signedIn.get());
        m_others.push_back(demo);
        return demo;
    }
    // A member of the organisation "Acme" on the backend stand-in, signed in to an application
    // of its own: a yes to leaving ends its membership and signs it out.
    std::shared_ptr<AppState> organisationMember()
    {
        const std::string password = "Correct horse battery 7";
        const fs::path config = m_files / "team";
        if (!m_backend) {
            testsupport::Keyring::running();
            m_backend = std::make_unique<testsupport::Backend>();
            fs::create_directories(config);
            writeFile(config / "supabase.json", R"({"url":")" + m_backend->url() + R"(","publishableKey":")"
                                                    + m_backend->publishableKey() + R"("})");
            m_owner = std::make_unique<core::AppSession>(data::SupabaseConfig(m_backend->url(), m_backend->publishableKey()),
                                                         nullptr, m_files / "owner", security::KeyVault::randomBytes(32));
            EXPECT_TRUE(m_owner->signUp("ann@example.test", "Ann", password));
            m_owner->createOrg("Acme");
        }
        AppParts parts = AppComposition::parts();
        auto finish = std::make_shared<std::function<void()>>();
        parts.makeSignIn = [finish](AppState&, std::function<void()> finished) {
            *finish = std::move(finished);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.configFolder = config;
        auto member = AppState::make({"ostrel"}, parts, search);
        m_others.push_back(member);
        auto& session = *member->session;
        const std::string email = "member" + std::to_string(++m_runs) + "@example.test";
        EXPECT_TRUE(session.signUp(email, "Carol", password));
        m_backend->sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'operator')",
                       "[\"" + m_owner->org()->id.description() + "\",\"" + session.userId().description() + "\"]");
        session.startNewVault(std::make_shared<vault::VaultData>());
        session.setVaultPassword("Vault password 2024 x");
        session.beginRecoveryKey();
        session.commitNewVault();
        session.loadOrg();
        (*finish)();
        return member->signedIn.get() ? member : nullptr;
    }
    // Whether a yes was given and the period then ended.
    bool endedOnYes(const AppState& demo) const
    {
        return keys.run().answer == size_t{0} && waitFor([&] { return !demo.signedIn.get(); }, 30s);
    }

    DeliberateKeys keys;
    testsupport::TempDir m_files{"ostrel-destructive"};
    std::unique_ptr<WorkspaceHost> m_host;
    std::unique_ptr<testsupport::Backend> m_backend;
    std::unique_ptr<core::AppSession> m_owner;
    std::shared_ptr<EditorWindowController> m_unsaved;
    std::shared_ptr<EditorWindowController> m_editor;
    std::shared_ptr<AppState> m_signInApp;
    std::unique_ptr<AppWindow> m_signInWindow;
    std::vector<std::shared_ptr<AppState>> m_others;
    int m_runs = 0;
};

std::vector<Question> DestructiveQuestions::rows(DestructiveQuestions* f)
{
    return {
        {"delete a client, from its card", "Ostrel/App/AppState.cpp", [f] {
             const auto workspace = f->app->workspace.get();
             const auto client = workspace->saveClient(doomedClient());
             f->app->deleteClient(client);
             const bool gone = !holds(*workspace, client);
             if (!gone)
                 workspace->deleteClient(client);
             return gone;
         }},
        {"delete a client, in the view tests' host", "Ostrel/App/WorkspaceHost.cpp", [f] {
             if (!f->m_host)
                 f->m_host = WorkspaceHost::startDemo(f->m_files / "host");
             auto& workspace = *f->m_host->workspace();
             const auto client = workspace.saveClient(doomedClient());
             f->m_host->deleteClient(client);
             const bool gone = !holds(workspace, client);
             if (!gone)
                 workspace.deleteClient(client);
             return gone;
         }},
        {"delete a snippet, in its edit sheet", "Ostrel/Snippets/SnippetDialogs.cpp", [f] {
             const auto workspace = f->app->workspace.get();
             const std::string name = "doomed " + std::to_string(++f->m_runs);
             workspace->saveSnippet(std::nullopt, name, "make clean", "");
             const auto snippets = workspace->snippets();
             const auto snippet = std::find_if(snippets.begin(), snippets.end(), [&](const auto& s) { return s.name == name; });
             EXPECT_NE(snippet, snippets.end());
             SnippetEditDialog sheet(f->app, *snippet);
             sheet.show();
             QTest::mouseClick(sheet.deleteButton(), Qt::LeftButton);
             const auto after = workspace->snippets();
             return std::none_of(after.begin(), after.end(), [&](const auto& s) { return s.id == snippet->id; });
         }},
        {"Escape over a sheet's edits (a new snippet's)", "Ostrel/UI/DialogKeys.cpp", [f] {
             SnippetsPage page(f->app);
             page.edit(std::nullopt);
             SnippetEditDialog* sheet = nullptr;
             EXPECT_TRUE(waitFor([&] {
                 return (sheet = dynamic_cast<SnippetEditDialog*>(f->windowed.window->sheets()->appSheetContent()));
             }));
             if (!sheet)
                 return false;
             sheet->nameField()->setText("half typed");
             QTest::keyClick(sheet, Qt::Key_Escape);
             const bool thrownAway = !f->app->sheet.get();
             f->app->sheet.set(std::nullopt);
             EXPECT_TRUE(waitFor([&] { return !f->windowed.window->sheets()->appSheetContent(); }));
             return thrownAway;
         }},
        {"delete a role, in its sheet", "Ostrel/People/PeopleSheets.cpp", [] {
             RoleForm role{data::RoleRow{data::Guid::random(), data::Guid::random(), "Support", "readonly", {}}, 2, {}, {}};
             bool removed = false;
             role.done = [&](RoleResult result) { removed = result.remove; };
             role.cancel = [] {};
             std::unique_ptr<QWidget> sheet(PeopleSheets::role(role));
             sheet->show();
             for (auto* each : sheet->findChildren<QAbstractButton*>())
                 if (each->text() == "Delete role")
                     each->click();
             return removed;
         }},
        {"delete an account", "Ostrel/Accounts/AccountsModelActions.cpp", [f] {
             const auto workspace = f->app->workspace.get();
             const auto service = core::AccountsService::create(workspace, (f->m_files / "ssh").string(),
                                                                (f->m_files / "sockets").string());
             const auto model = AccountsModel::make(f->app, workspace, service);
             const auto account = workspace->saveAccount(core::AccountDraft{.service = "github", .label = "Doomed",
                                                                            .host = "github.com", .username = "me"});
             model->remove(account);
             const auto accounts = workspace->accounts();
             const bool gone = std::none_of(accounts.begin(), accounts.end(), [&](const auto& a) { return a.id == account.id; });
             if (!gone)
                 workspace->deleteAccount(account);
             return gone;
         }},
        {"remove the SSH set-up", "Ostrel/Accounts/AccountsModelActions.cpp", [f] {
             const auto workspace = f->app->workspace.get();
             const auto ssh = f->m_files / "ssh";
             fs::create_directories(ssh / "ostrel");
             writeFile(ssh / "ostrel" / "config", "Host web\n");
             const auto service = core::AccountsService::create(workspace, ssh.string(), (f->m_files / "sockets").string());
             AccountsModel::make(f->app, workspace, service)->removeSsh();
             return !fs::exists(ssh / "ostrel");
         }},
        {"close an editor window over unsaved edits", "Ostrel/Files/EditorWindow.cpp", [f] {
             f->keepUnsavedEdits();
             return f->m_unsaved->windowShouldClose();
         }},
        {"save over a newer copy on the server", "Ostrel/Files/EditorWindow.cpp", [f] {
             const auto file = f->m_files / "site.conf";
             const auto local = core::RemoteFs::local();
             if (!f->m_editor) {
                 writeFile(file, "listen 80\n");
                 f->m_editor = std::make_shared<EditorWindowController>("This computer:" + file.string(),
                                                                        local->readText(file.string()), local,
                                                                        file.string(), local->stat(file.string()),
                                                                        std::nullopt, [] {});
                 EditorWindowController::open().push_back(f->m_editor);
                 f->m_editor->present();
             }
             // Someone else writes there (a longer file, so its size tells), then this one saves.
             writeFile(file, std::string(static_cast<size_t>(20 + ++f->m_runs), 'x'));
             QTest::keyClicks(f->m_editor->textView(), "#");
             f->m_editor->saveClicked();
             EXPECT_TRUE(waitFor([&] { return !f->m_editor->saving(); }, 30s));
             return readFile(file) == f->m_editor->textView()->toPlainText().toStdString();
         }},
        {"restore a backup over this computer's vault", "Ostrel/Backups/BackupFlows.cpp", [] {
             const vault::BackupContents contents{std::make_shared<vault::VaultData>(), {}, "other-pc", {}};
             return BackupFlows::askRestore(contents, true) == RestoreMode::replace;
         }},
        {"delete files on a server", "Ostrel/Files/FileListModel.cpp", [f] {
             const auto doomed = f->m_files / "doomed";
             fs::create_directories(doomed);
             writeFile(doomed / "inside", "x");
             auto model = std::make_shared<FileListModel>();
             model->fs.set(core::RemoteFs::local());
             core::RemoteFileEntry entry;
             entry.name = "doomed";
             entry.fullPath = doomed.string();
             entry.isDirectory = true;
             model->remove(entry);
             return f->keys.run().answer == size_t{0} && waitFor([&] { return !fs::exists(doomed); }, 30s);
         }},
        {"replace a file on upload, in a tab's file panel", "Ostrel/Files/ReplaceQuestion.cpp", [f] {
             const auto from = f->m_files / "upload", to = f->m_files / "server";
             fs::create_directories(from);
             fs::create_directories(to);
             const std::string newer = "newer " + std::to_string(++f->m_runs);
             writeFile(from / "data.bin", newer);
             writeFile(to / "data.bin", "older");
             const auto panel = FilesPanelModel::create(f->app, std::nullopt, nullptr, false);
             panel->list->fs.set(core::RemoteFs::local());
             panel->list->current.set(to.string());
             panel->upload({(from / "data.bin").string()});
             EXPECT_TRUE(waitFor([&] { return !panel->busy.get(); }, 30s));
             return readFile(to / "data.bin") == newer;
         }},
        {"replace a file dropped on the transfer page", nullptr, [f] {
             const auto from = f->m_files / "dropped", to = f->m_files / "transfer";
             fs::create_directories(from);
             fs::create_directories(to);
             const std::string newer = "newer " + std::to_string(++f->m_runs);
             writeFile(from / "data.bin", newer);
             writeFile(to / "data.bin", "older");
             const auto model = TransferModel::make(f->app, {});
             model->right->list->fs.set(core::RemoteFs::local());
             model->right->list->current.set(to.string());
             model->copyDropped({(from / "data.bin").string()}, *model->right);
             EXPECT_TRUE(waitFor([&] { return !model->isRunning(); }, 30s));
             return readFile(to / "data.bin") == newer;
         }},
        {"start a new vault when this one can't be opened", "Ostrel/SignIn/SignInView.cpp", [f] {
             if (!f->m_signInWindow) {
                 const fs::path config = f->m_files / "config";
                 fs::create_directories(config);
                 writeFile(config / "supabase.json", R"({"url": "https://backend.invalid", "publishableKey": "k"})");
                 ConfigSearch search;
                 search.configFolder = config;
                 // Signed out, the local store's key is the keyring's.
                 testsupport::Keyring::running();
                 f->m_signInApp = AppState::make({"ostrel"}, AppParts::standard(), search);
                 EXPECT_TRUE(waitFor([&] { return !f->m_signInApp->waitingForKeyring.get(); }, std::chrono::seconds(60)));
                 f->m_signInWindow = std::make_unique<AppWindow>(f->m_signInApp);
                 f->m_signInWindow->show();
             }
             auto& model = *std::dynamic_pointer_cast<SignInModel>(f->m_signInApp->signIn.get());
             model.show(SignInMode::VaultRecover, "");
             QAbstractButton* startNew = nullptr;
             EXPECT_TRUE(waitFor([&] {
                 startNew = f->button(*f->m_signInWindow, "I don't have it: start a new vault");
                 return startNew && startNew->isVisible();
             }));
             if (!startNew)
                 return false;
             startNew->click();
             return model.mode.get() == SignInMode::VaultSetup;
         }},
        {"remove an AI model, on the AI models page", "Ostrel/Assistant/ModelsModel.cpp", [f] {
             const auto service = f->app->assistant()->ai;
             auto config = service->load();
             auto entry = std::make_shared<ai::ProviderEntry>();
             entry->id = "doomed-" + std::to_string(++f->m_runs);
             entry->kind = "openai_compatible";
             entry->model = "m1";
             config->providers.push_back(entry);
             service->save(*config);
             const auto models = ModelsModel::make(service, f->app);
             models->reload();
             models->remove(*entry);
             config = service->load();
             const bool gone = !config->find(entry->id);
             if (config->remove(entry->id))
                 service->save(*config);
             return gone;
         }},
        {"put a command an AI wrote that the linter finds dangerous on the prompt", "Ostrel/Completion/CompletionAi.cpp", [f] {
             const auto demo = AppState::make({"ostrel", "--demo"});
             demo->terminal().aiComplete = [](auto&&...) -> std::optional<std::string> { return "rm -rf /"; };
             demo->terminal().aiHasModel = [](const std::string&) { return true; };
             ControllerFixture typing("ssh", demo);
             EXPECT_TRUE(typing.key(CompletionKey::Key::letterI, true));
             if (!waitFor([&] { return f->keys.run().answer.has_value(); }, 30s))
                 return false;
             return f->keys.run().answer == size_t{0}
                 && waitFor([&] { return typing.written().find("rm -rf /") != std::string::npos; });
         }, "Check this command"},
        {"quit over unsaved edits", "Ostrel/App/OstrelApp.cpp", [f] {
             f->keepUnsavedEdits();
             auto& background = BackgroundFeature::controller();
             const bool quits = OstrelApp::confirmQuit(background);
             background.quitting = false;
             return quits;
         }},
        // These three end the signed-in period on a yes, each in a demo of its own.
        {"leave the organisation, on its card in Settings", "Ostrel/Team/TeamCard.cpp", [f] {
             const auto member = f->organisationMember();
             if (!member)
                 return false;
             TeamSettings card(*member);
             card.show();
             QPushButton* leave = nullptr;
             EXPECT_TRUE(waitFor([&] { return (leave = card.findChild<QPushButton*>("leaveOrg")) != nullptr; }, 30s));
             if (!leave)
                 return false;
             leave->click();
             return f->endedOnYes(*member);
         }},
        {"lock over unsaved edits", "Ostrel/Background/BackgroundFeature.cpp", [f] {
             f->keepUnsavedEdits();
             const auto demo = f->otherDemo();
             BackgroundFeature::install(*demo);
             BackgroundFeature::controller().lockRequest();
             return f->endedOnYes(*demo);
         }},
        {"sign out over unsaved edits", "Ostrel/App/RootWindowHost.cpp", [f] {
             f->keepUnsavedEdits();
             const auto demo = f->otherDemo();
             RootWindowHost host(demo);
             host.signOut();
             return f->endedOnYes(*demo);
         }},
    };
}

TEST_F(DestructiveQuestions, EachCallerRefusesTerminalKeysAndTakesAClickOnAScreen)
{
    if (!onAScreen())
        GTEST_SKIP() << "needs an X server; make test starts one";
    startDemo();
    Prompts::setPresenter(nullptr);
    keys.expectEach(rows(this));
}

// Every call in the application that puts up a question for an AI tool, the assistant, a phone
// or a destructive action: an approval or race (always deliberate), or a confirm or choose marked
// destructive, and any alert made deliberate or destructive outside Prompts.
std::multiset<std::string> askingCalls()
{
    const fs::path root = fs::path(OSTREL_SOURCE_DIR) / "Ostrel";
    const std::regex call(R"(Prompts::(confirm|approve|choose|approval)\s*\()");
    const std::regex marked(R"(Destructive::Yes|Deliberate::Yes)");
    std::multiset<std::string> out;
    for (const auto& each : fs::recursive_directory_iterator(root)) {
        const auto relative = fs::relative(each.path(), root.parent_path()).string();
        const auto extension = each.path().extension();
        if (!each.is_regular_file() || (extension != ".cpp" && extension != ".h") || relative.starts_with("Ostrel/tests/")
            || relative == "Ostrel/UI/Prompts.cpp" || relative == "Ostrel/UI/Prompts.h" || relative == "Ostrel/UI/Alert.h"
            || relative == "Ostrel/UI/AlertDialog.cpp")
            continue;
        std::string text = readFile(each.path());
        // Each call's arguments, up to its closing parenthesis, then blanked so a mark in them
        // is not counted again.
        for (std::smatch found; std::regex_search(text, found, call);) {
            const size_t open = static_cast<size_t>(found.position(0) + found.length(0));
            size_t close = open;
            for (int depth = 1; close < text.size() && depth > 0; ++close)
                depth += text[close] == '(' ? 1 : text[close] == ')' ? -1 : 0;
            const std::string arguments = text.substr(open, close - open);
            const std::string name = found[1];
            if (name == "approve" || name == "approval" || std::regex_search(arguments, marked))
                out.insert(relative);
            text.replace(static_cast<size_t>(found.position(0)), close - static_cast<size_t>(found.position(0)),
                         close - static_cast<size_t>(found.position(0)), ' ');
        }
        for (auto it = std::sregex_iterator(text.begin(), text.end(), marked); it != std::sregex_iterator(); ++it)
            out.insert(relative);
    }
    return out;
}

TEST(DeliberateQuestionTables, HoldEveryCallThatAsks)
{
    std::multiset<std::string> rows;
    for (const auto& question : Questions)
        if (question.site)
            rows.insert(question.site);
    for (const auto& question : DestructiveQuestions::rows(nullptr))
        if (question.site)
            rows.insert(question.site);
    const auto calls = askingCalls();
    ASSERT_GE(calls.size(), 20u) << "the source was not found under " << OSTREL_SOURCE_DIR;
    for (const auto& file : std::set<std::string>(calls.begin(), calls.end()))
        EXPECT_EQ(calls.count(file), rows.count(file))
            << file << " asks a deliberate or destructive question the tables do not put up";
    for (const auto& file : std::set<std::string>(rows.begin(), rows.end()))
        EXPECT_EQ(calls.count(file), rows.count(file)) << "a row names a call that " << file << " no longer makes";
}

// Every question a caller outside the process raises (an AI tool's call, its shell's git helper
// and agent, Claude Code's hook, a phone) waits in the one question queue: those callers' files
// put up no alert of their own, the queue's window is made once, for the root state, and only it
// shows the approval. Each once put up a window of its own, as many as callers asked.
TEST(DeliberateQuestionTables, OutsideCallersAskOnlyThroughTheQuestionQueue)
{
    const fs::path root = fs::path(OSTREL_SOURCE_DIR);
    const auto filesWith = [&](const std::string& pattern) {
        const std::regex found(pattern);
        std::set<std::string> out;
        for (const auto& each : fs::recursive_directory_iterator(root / "Ostrel")) {
            const auto relative = fs::relative(each.path(), root).string();
            const auto extension = each.path().extension();
            if (each.is_regular_file() && (extension == ".cpp" || extension == ".h") && !relative.starts_with("Ostrel/tests/")
                && !relative.starts_with("Ostrel/UI/Prompts.") && std::regex_search(readFile(each.path()), found))
                out.insert(relative);
        }
        return out;
    };
    EXPECT_EQ(filesWith(R"(Prompts::approval\s*\()"), (std::set<std::string>{"Ostrel/UI/QuestionWindow.cpp"}));
    EXPECT_EQ(filesWith(R"(make_shared<QuestionWindow>)"), (std::set<std::string>{"Ostrel/App/AppState.cpp"}));
    for (const char* outside : {"Ostrel/Control/ControlService.cpp", "Ostrel/Control/ControlFeature.cpp",
                                "Ostrel/Phone/PhoneFeature.cpp", "Ostrel/Connections/Connections.cpp",
                                "Ostrel/Connections/ConnectionsSsh.cpp"}) {
        const std::string text = readFile(root / outside);
        ASSERT_FALSE(text.empty()) << outside;
        EXPECT_FALSE(std::regex_search(text, std::regex(R"(Prompts::\w+\s*\()")))
            << outside << " puts up a question of its own, beside the queue";
    }
    // A connect's sign-in questions are put in one place, which sends an outside caller's to the
    // queue; and every connect the control service makes for a call names the call's caller and
    // its hang-up, so none of them comes up as a modal window of its own.
    const auto connections = filesWith(R"(Prompts::\w+\s*\()");
    for (const auto& file : connections)
        EXPECT_FALSE(file.starts_with("Ostrel/Connections/") && file != "Ostrel/Connections/SignInQuestions.cpp")
            << file << " puts up a sign-in question outside SignInQuestions";
    const std::string service = readFile(root / "Ostrel/Control/ControlService.cpp");
    const std::regex connect(R"((->ssh\(|->make\(|->terminal\(|->sshOptions\(|->askAhead\()[^;]*&?actor)");
    size_t connects = 0;
    for (auto it = std::sregex_iterator(service.begin(), service.end(), connect); it != std::sregex_iterator(); ++it) {
        ++connects;
        const std::string before = service.substr(0, static_cast<size_t>(it->position(0)));
        const size_t named = before.rfind("connectingActor(call");
        const size_t other = before.rfind("actorOf(call)");
        EXPECT_TRUE(named != std::string::npos && (other == std::string::npos || other < named))
            << "a connect in ControlService.cpp is made for an actor whose questions skip the queue: " << it->str();
    }
    EXPECT_GE(connects, 3u) << "the control service's connects were not found";
}

// The sign-in questions an AI tool's connect raises (the username, the password, the server's
// own questions) take no key typed as they show, and Return does not answer them: what the
// person was typing elsewhere, a password at a sudo prompt, would sign the tool in. Only the
// chord or a click does. The person's own connect keeps Return.
TEST_F(ApprovalQuestions, AnAiToolsSignInQuestionsTakeNoTerminalKeysOnAScreen)
{
    if (!onAScreen())
        GTEST_SKIP() << "needs an X server; make test starts one";
    auto now = std::chrono::steady_clock::now();
    AlertDialog::setClock([&] { return now; });
    const auto pastTheQuiet = [&] { now += DeliberateQuiet + 1s; };
    const auto connections = Connections::create(nullptr);
    const core::AiActor actor{std::string("some-tool")};
    data::ClientRow client;
    client.id = data::Guid::random();
    client.name = "web";
    client.protocol = "ssh";
    client.host = "127.0.0.1";
    client.port = 22;
    client.username = "deploy";
    data::ClientRow nameless = client;
    nameless.username.reset();
    // Signed in by the agent, so only the server's questions come up.
    data::ClientRow agent = client;
    data::ClientOptions byAgent;
    byAgent.auth = "agent";
    agent.options = byAgent.json();

    // What the sign-in took: the username and password it will use, or "cancelled".
    const auto signIn = [&](const data::ClientRow& row, const core::AiActor* by) -> std::string {
        try {
            const auto launch = connections->sshOptions(row, 80, 24, Questions::MayAsk, by);
            std::string password = "(none)";
            for (const auto& method : launch.options.auth)
                if (const auto* given = std::get_if<sessions::PasswordAuth>(&method))
                    password = given->password;
            return launch.options.username + " " + password;
        } catch (const CancelledError&) {
            return "cancelled";
        }
    };
    // The server's own questions, asked as a keyboard-interactive sign-in asks them.
    const auto serverAsks = [&](const core::AiActor* by) -> std::string {
        const auto launch = connections->sshOptions(agent, 80, 24, Questions::MayAsk, by);
        for (const auto& method : launch.options.auth)
            if (const auto* asks = std::get_if<sessions::KeyboardInteractiveAuth>(&method)) {
                std::optional<std::vector<std::string>> answers;
                sessions::KeyboardInteractiveRequest request;
                request.prompts = {{"Password: ", false}};
                asks->answer(request, [&](std::vector<std::string> given) { answers = std::move(given); });
                waitFor([&] { return answers.has_value(); }, 30s);
                return answers && !answers->empty() ? answers->front() : std::string("cancelled");
            }
        return "no question";
    };

    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::function<void(AlertDialog&)> act;
        std::string took;
    };
    // Acts on each question as it shows, leaving its answer to the caller that asked.
    class OnShow : public QObject {
    public:
        explicit OnShow(std::function<void(AlertDialog&)> act) : m_act(std::move(act)) { qApp->installEventFilter(this); }
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (auto* dialog = dynamic_cast<AlertDialog*>(watched); dialog && event->type() == QEvent::Show)
                QTimer::singleShot(0, this, [this, guard = QPointer<AlertDialog>(dialog)] {
                    if (guard)
                        m_act(*guard);
                });
            return false;
        }

    private:
        std::function<void(AlertDialog&)> m_act;
    };
    const auto strayThenReturn = [&](AlertDialog& dialog) {
        KeyReleases seen;
        xdotool("type hunter2");
        xdotool("key Return");
        EXPECT_TRUE(waitFor([&] { return seen.count >= 8; })) << seen.count;
        EXPECT_TRUE(dialog.isVisible()) << "keys typed as the question showed answered it";
        pastTheQuiet();
        xdotool("type pw");
        xdotool("key Return");
    };
    const auto typedThenChord = [&](AlertDialog&) {
        pastTheQuiet();
        xdotool("type pw");
        xdotool("key ctrl+Return");
    };
    const auto typedThenReturn = [&](AlertDialog&) {
        pastTheQuiet();
        xdotool("type pw");
        xdotool("key Return");
    };
    const Case cases[] = {
        {"an AI tool's password question, stray keys then Return", [&] { return signIn(client, &actor); }, strayThenReturn,
         "cancelled"},
        {"an AI tool's password question, the chord", [&] { return signIn(client, &actor); }, typedThenChord,
         "deploy pw"},
        {"an AI tool's username question, stray keys then Return", [&] { return signIn(nameless, &actor); },
         strayThenReturn, "cancelled"},
        {"the server's question for an AI tool, stray keys then Return", [&] { return serverAsks(&actor); },
         strayThenReturn, "cancelled"},
        {"the server's question for an AI tool, the chord", [&] { return serverAsks(&actor); }, typedThenChord, "pw"},
        {"the person's own password question, Return", [&] { return signIn(client, nullptr); }, typedThenReturn,
         "deploy pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnShow answer([&](AlertDialog& dialog) {
            xdotool("windowfocus --sync " + std::to_string(dialog.winId()));
            if (!QTest::qWaitForWindowExposed(&dialog) || !waitFor([&] { return QApplication::activeWindow() == &dialog; })) {
                ADD_FAILURE() << "the alert never took the keyboard";
                dialog.reject();
                return;
            }
            c.act(dialog);
        });
        EXPECT_EQ(c.run(), c.took);
    }
    AlertDialog::setClock(nullptr);
}

} // namespace
} // namespace ostrel::app::test
