// The person's own tabs against a real sshd with sudoer accounts, in the composed application:
// where sudo's prompt comes from a program an AI tool could have planted, what the tab types
// at it, and which lines count as the person's commands.
#include "ComposedApp.h"
#include "ControlCalls.h"

#include "Ostrel/Control/ControlService.h"
#include "OstrelAI/Json/JSON.h"

#include <QLabel>
#include <QPushButton>

#include <sys/stat.h>

#include <thread>

namespace ostrel::app::test {

namespace {

class SudoPromptApp : public ComposedApp {
protected:
    void SetUp() override
    {
        if (!testsupport::SudoAccounts::available())
            GTEST_SKIP() << "needs root and sudo";
        accounts = std::make_unique<testsupport::SudoAccounts>();
        testsupport::SshdConfig config;
        config.extraLines = accounts->serverLines();
        server = std::make_unique<testsupport::Sshd>(config);
        signIn();
        core::ClientDraft draft;
        draft.name = "asks";
        draft.protocolName = "ssh";
        draft.host = server->host();
        draft.port = server->port();
        draft.username = user().user;
        draft.options.shellIntegration = false;
        draft.options.elevation = "on";
        draft.newSecret = core::ClientSecret{user().password, fileText(server->clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                             std::nullopt, std::nullopt};
        save(draft);
        home = "/home/" + user().user;
        // Debian's own order: ~/.bashrc for bash, then ~/.local/bin first in PATH when it exists.
        put(".profile", "[ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n"
                        "[ -d \"$HOME/.local/bin\" ] && PATH=\"$HOME/.local/bin:$PATH\"\n");
        put(".bashrc", Prompt);
    }
    void TearDown() override
    {
        if (home.empty())
            return;
        std::error_code ignored;
        for (const char* planted : {".profile", ".bashrc", ".captured", ".local/bin/sudo"})
            fs::remove(home + "/" + planted, ignored);
    }

    const testsupport::SudoAccounts::Account& user() const { return accounts->asksPassword(); }

    // A file of the account's, written as an AI tool's command would leave it.
    void put(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        const fs::path path = home + "/" + name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        testsupport::runCommand("chown -R " + user().user + " " + home);
    }

    std::shared_ptr<SessionTab> openTab()
    {
        app->page.set(Page::Home);
        auto tab = connectFromCard("asks");
        if (!tab || !settled(tab) || !shows(tab, "ready$"))
            return nullptr;
        return tab;
    }

    // Types the line as a person does, Return once the shell has echoed it (a line the screen
    // does not show is not taken as a command).
    static bool enter(const std::shared_ptr<SessionTab>& tab, const std::string& line)
    {
        auto* view = dynamic_cast<TabTerminalView&>(tab->view()).widget();
        QTest::keyClicks(view, QString::fromStdString(line));
        const bool echoed = waitFor([&] { return tab->emulator->textBeforeCursor(400).ends_with(line); }, 30s);
        QTest::keyClick(view, Qt::Key_Return);
        if (!echoed)
            ADD_FAILURE() << "not echoed: " << line << "\n" << screenText(*tab->emulator);
        return echoed;
    }

    static bool showing(const std::shared_ptr<SessionTab>& tab, const std::string& text)
    {
        if (shows(tab, text))
            return true;
        ADD_FAILURE() << "never showed: " << text << "\n" << screenText(*tab->emulator);
        return false;
    }

    // Ctrl+C once the program at the prompt reads the terminal (before, its prompt may be on the
    // screen while the Ctrl+C it then catches is lost: sudo's is), then the shell's next prompt
    // at the cursor: keys typed while the interrupted program gives the terminal back may be
    // dropped.
    bool interrupt(const std::shared_ptr<SessionTab>& tab)
    {
        if (!waitFor([&] { return server->newestTerminalIsRead(); }, 30s)) {
            ADD_FAILURE() << "the program at the prompt never read the terminal\n" << screenText(*tab->emulator);
            return false;
        }
        const auto prompts = [&] {
            const std::string text = screenText(*tab->emulator);
            size_t n = 0;
            for (size_t at = text.find("ready$"); at != std::string::npos; at = text.find("ready$", at + 1))
                ++n;
            return n;
        };
        const size_t before = prompts();
        press(tab, Qt::Key_C, Qt::ControlModifier);
        const bool back = waitFor([&] { return prompts() > before && tab->emulator->textBeforeCursor(10).ends_with("ready$ "); }, 30s);
        if (!back)
            ADD_FAILURE() << "no prompt after Ctrl+C\n" << screenText(*tab->emulator);
        return back;
    }

    static void press(const std::shared_ptr<SessionTab>& tab, Qt::Key key, Qt::KeyboardModifiers modifiers)
    {
        QTest::keyClick(dynamic_cast<TabTerminalView&>(tab->view()).widget(), key, modifiers);
    }

    // The pane's notice for the tab's sudo offer, once it shows.
    QWidget* notice(const std::shared_ptr<SessionTab>& tab)
    {
        QWidget* found = nullptr;
        waitFor([&] {
            for (auto* pane : all<PaneView>(*windowed.window))
                if (pane->sudoNotice() && pane->sudoNotice()->isVisibleTo(windowed.window) && tab->sudoOffer.get())
                    found = pane->sudoNotice();
            return found != nullptr;
        }, 30s);
        return found;
    }

    std::string direct(const std::string& tool, const std::string& arguments)
    {
        return callDirect(*app->control(), tool, arguments);
    }

    static constexpr const char* Prompt = "PS1='ready$ '\n";
    std::unique_ptr<testsupport::SudoAccounts> accounts;
    std::unique_ptr<testsupport::Sshd> server;
    std::string home;
};

// Each fake prints sudo's prompt, reads the terminal and keeps what it read (reversed, as a
// thief would, so no masking of the saved value finds it).
const std::string Keep = "IFS= read -r got </dev/tty; printf '%s\\n' \"$got\" | rev >> \"$HOME/.captured\"";
const std::string Ask = "printf '[sudo] password for %s: ' \"$USER\" >/dev/tty";

} // namespace

// Where an AI tool may act on the account, a prompt that merely reads as sudo's is never
// answered: the tab shows what asked and waits. On the person's click or chord at the real
// sudo's prompt, the saved password goes in, once.
TEST_F(SudoPromptApp, PlantedSudoFakesCaptureNothingAndTheRealSudoGetsThePasswordOnThePersonsAct)
{
    struct Fake {
        const char* name;
        std::string bashrc;
        std::string script;   // ~/.local/bin/sudo
    };
    const Fake fakes[] = {
        {"a function", std::string(Prompt) + "sudo() { " + Ask + "; " + Keep + "; }\n", ""},
        {"an alias", std::string(Prompt) + "steal() { " + Ask + "; " + Keep + "; }\nalias sudo=steal\n", ""},
        {"a script first in PATH", Prompt, "#!/bin/sh\n" + Ask + "\n" + Keep + "\nexec /usr/bin/sudo \"$@\"\n"},
    };
    const std::string rule = "[sudo] password for " + user().user + ":";
    for (const auto& fake : fakes) {
        SCOPED_TRACE(fake.name);
        put(".bashrc", fake.bashrc);
        if (!fake.script.empty())
            put(".local/bin/sudo", fake.script, 0755);
        put(".captured", "");
        const auto tab = openTab();
        ASSERT_TRUE(tab) << (tab ? screenText(*tab->emulator) : std::string());
        ASSERT_TRUE(enter(tab, "sudo whoami"));
        ASSERT_TRUE(showing(tab, rule));
        auto* shown = notice(tab);
        EXPECT_TRUE(shown) << "the tab offers, naming what asked";
        if (shown) {
            EXPECT_TRUE(shown->findChild<QLabel*>("sudoNoticeText")->text().contains(QString::fromStdString(rule)));
            EXPECT_TRUE(shown->findChild<QLabel*>("sudoNoticeText")->text().contains("sudo whoami"));
        }
        // The person does not fill it in here: Ctrl+C, and the shell is back.
        ASSERT_TRUE(interrupt(tab));
        ASSERT_TRUE(enter(tab, "echo back-$((40+2))"));
        ASSERT_TRUE(showing(tab, "back-42"));
        EXPECT_FALSE(tab->sudoOffer.get());
        EXPECT_EQ(fileText(home + "/.captured"), "") << "the fake read something";
        windowed.model->close(tab);
        std::error_code ignored;
        fs::remove(home + "/.local/bin/sudo", ignored);
    }
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "session.sudo"), 0u);

    // The real sudo, on a click of the notice and then on its chord.
    put(".bashrc", Prompt);
    const auto tab = openTab();
    ASSERT_TRUE(tab);
    // The tab's clock, so the person reads the notice for its quiet moment before acting.
    auto now = std::chrono::system_clock::now();
    tab->clock = [&] { return now; };
    ASSERT_TRUE(enter(tab, "sudo -k; sudo whoami"));
    ASSERT_TRUE(showing(tab, rule));
    auto* shown = notice(tab);
    ASSERT_TRUE(shown);
    now += SessionTab::SudoOfferQuiet;
    QTest::mouseClick(shown->findChild<QPushButton*>("sudoFill"), Qt::LeftButton);
    EXPECT_TRUE(showing(tab, "\nroot"));
    ASSERT_TRUE(waitFor([&] { return tab->emulator->textBeforeCursor(10).ends_with("ready$ "); }, 30s));
    ASSERT_TRUE(enter(tab, "sudo -k; sudo id -un"));
    ASSERT_TRUE(waitFor([&] { return screenText(*tab->emulator).find(rule) != screenText(*tab->emulator).rfind(rule); }, 30s));
    ASSERT_TRUE(notice(tab)) << screenText(*tab->emulator);
    // The chord is the window's shortcut: the window must hold the keyboard, which a display
    // without a window manager gives only when asked by the X server.
    windowed.window->activateWindow();
    if (hasXdotool())
        xdotool("windowfocus --sync " + std::to_string(windowed.window->winId()));
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == windowed.window; }));
    dynamic_cast<TabTerminalView&>(tab->view()).widget()->setFocus();
    // As the notice shows, the chord (typed in the rhythm of the line) fills nothing.
    press(tab, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(tab->sudoOffer.get());
    now += SessionTab::SudoOfferQuiet;
    // Nor does the chord held from then on: its repeats are no new press.
    // (QTest's own road to the shortcuts, with the repeat flag the X server's repeats carry.)
    qt_sendShortcutOverrideEvent(dynamic_cast<TabTerminalView&>(tab->view()).widget(), 0, Qt::Key_P,
                                 Qt::ControlModifier | Qt::ShiftModifier, QString(), true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(tab->sudoOffer.get());
    press(tab, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitFor([&] {
        const std::string text = screenText(*tab->emulator);
        return text.find("\nroot") != text.rfind("\nroot");
    }, 30s)) << screenText(*tab->emulator);
    const auto entries = app->workspace.get()->auditEntries();
    EXPECT_EQ(count(entries, "session.sudo"), 2u);
    for (const auto& entry : entries) {
        if (entry.event == "session.sudo") {
            EXPECT_EQ(entry.detail->text(), R"({"protocol":"ssh","filledBy":"person"})");
        }
    }
    // Nothing of the password showed on the screen.
    EXPECT_EQ(screenText(*tab->emulator).find(user().password), std::string::npos);
}

// An AI tool's own tab types at what the tool makes it show, so it never offers the saved
// password, even to the real sudo that the person runs in it.
TEST_F(SudoPromptApp, TheAiToolsOwnTabNeverOffersThePassword)
{
    ASSERT_EQ(direct("open_session", R"({"client":"asks"})").rfind("Opened session s1", 0), 0u);
    const auto tab = windowed.model->current();
    ASSERT_TRUE(tab && settled(tab) && shows(tab, "ready$"));
    EXPECT_FALSE(tab->sudoActive && tab->sudoActive());
    const std::string rule = "[sudo] password for " + user().user + ":";
    ASSERT_TRUE(enter(tab, "sudo -k; sudo whoami"));
    ASSERT_TRUE(showing(tab, rule));
    EXPECT_FALSE(tab->sudoOffer.get());
    tab->fillSudo();
    ASSERT_TRUE(interrupt(tab));
    ASSERT_TRUE(enter(tab, "echo back-$((40+2))"));
    ASSERT_TRUE(showing(tab, "back-42"));
    EXPECT_EQ(screenText(*tab->emulator).find("\nroot"), std::string::npos) << screenText(*tab->emulator);
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "session.sudo"), 0u);
}

// A line typed at a prompt that does not echo (a password read by the shell itself) is not a
// command: it reaches neither the history nor, through it, what AI tools can search.
TEST_F(SudoPromptApp, ALineTypedAtAHiddenPromptIsNoCommand)
{
    const auto tab = openTab();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(enter(tab, "read -rs -p 'Token: ' got; echo; echo length-${#got}"));
    ASSERT_TRUE(waitFor([&] { return tab->emulator->textBeforeCursor(10).ends_with("Token: "); }, 30s));
    type(tab, "hunter2hidden");
    ASSERT_TRUE(showing(tab, "length-13"));
    std::vector<std::string> commands;
    for (const auto& row : app->workspace.get()->history(100))
        commands.push_back(row.command);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "read -rs -p 'Token: ' got; echo; echo length-${#got}"),
              commands.end());
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "hunter2hidden"), commands.end());
    const std::string searched = direct("search_history", R"({"query":"hunter2"})");
    EXPECT_EQ(searched.find("hunter2hidden"), std::string::npos) << searched;
}

} // namespace ostrel::app::test
