// Completion in the running application, through the real composition: local bash and zsh
// tabs in pseudo-terminals, an SSH tab on the sshd fixture (and on one whose commands outlast
// the limits), another saved host through a background connection, snippets, and a command
// written by a scripted model put on the prompt without running.

#include "ComposedApp.h"

#include "Ostrel/Completion/CompletionPopup.h"
#include "Ostrel/Completion/CompletionService.h"

#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelPlatform/Text.h"
#include "testsupport/TempHome.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Completion : public ComposedApp {
protected:
    terminal::TerminalView* viewOf(const std::shared_ptr<SessionTab>& tab)
    {
        return dynamic_cast<TabTerminalView&>(tab->view()).widget();
    }
    CompletionPopup* popupOf(const std::shared_ptr<SessionTab>& tab) { return viewOf(tab)->findChild<CompletionPopup*>(); }
    std::shared_ptr<CompletionController> controllerOf(const std::shared_ptr<SessionTab>& tab)
    {
        return app->completion() ? app->completion()->controller(tab->id) : nullptr;
    }
    std::vector<std::string> rows(const std::shared_ptr<SessionTab>& tab)
    {
        std::vector<std::string> out;
        if (auto controller = controllerOf(tab); controller && popupOf(tab)->isVisible())
            for (const auto& s : controller->shown())
                out.push_back(complete::toUtf8(s.text));
        return out;
    }
    bool offers(const std::shared_ptr<SessionTab>& tab, const std::string& text, std::chrono::milliseconds limit = 15s)
    {
        return waitFor([&] {
            const auto shown = rows(tab);
            return std::find(shown.begin(), shown.end(), text) != shown.end();
        }, limit);
    }
    // The row the shell itself draws under the cursor, without the prompt's trailing blanks.
    std::string shellLine(const std::shared_ptr<SessionTab>& tab) { return viewOf(tab)->cursorRowText(); }
    bool prompted(const std::shared_ptr<SessionTab>& tab)
    {
        return waitFor([&] { return !platform::Text::trimWhitespace(shellLine(tab)).empty(); }, 30s);
    }

    std::shared_ptr<SessionTab> localTab(const std::string& shell)
    {
        windowed.tabs->openShell(shell);
        if (!waitFor([&] { return windowed.model->current() && windowed.model->current()->name == shell; }))
            return nullptr;
        auto tab = windowed.model->current();
        if (!settled(tab) || tab->ended.get() || !prompted(tab))
            return nullptr;
        return tab;
    }

    data::ClientRow clientOf(const testsupport::SshServer& server, const std::string& name, bool background = true)
    {
        core::ClientDraft draft = sshDraft(name, server, testsupport::sshTestAccount().user);
        draft.options.backgroundConnections = background;
        return save(draft);
    }
    void trust(const testsupport::Sshd& server)
    {
        for (const char* type : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"})
            app->workspace.get()->trustHostKey(server.host(), server.port(), type, server.hostKeyFingerprint(type));
    }
};

} // namespace

// Typing, accepting, Escape and Return in bash and zsh, with the shell's own line compared with
// the tracker's after every accepted row.
TEST_F(Completion, LocalBashAndZshTabs)
{
    startDemo();
    // Only an active window has a focus widget, and no window manager activates one on a bare
    // X display.
    windowed.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(windowed.window));
    const fs::path home = platform::Paths::home();
    fs::create_directories(home / "completion-target" / "inner folder");
    std::ofstream(home / "completion-file.txt") << "x";
    std::ofstream(home / ".zshrc") << "PROMPT='%% '\n";   // no first-run questions from zsh
    for (const char* shell : {"bash", "zsh"}) {
        SCOPED_TRACE(shell);
        auto tab = localTab(shell);
        ASSERT_TRUE(tab);
        ASSERT_TRUE(controllerOf(tab));
        auto* view = viewOf(tab);
        // A new tab takes the focus, so what the person types next reaches its shell.
        ASSERT_EQ(QApplication::focusWidget(), view);

        QTest::keyClicks(view, "cd completion-t");
        ASSERT_TRUE(offers(tab, "completion-target/")) << shellLine(tab);
        auto* popup = popupOf(tab);
        EXPECT_GE(popup->width(), CompletionPopup::MinWidth);
        EXPECT_LE(popup->width(), CompletionPopup::MaxWidth);
        EXPECT_TRUE(view->rect().contains(popup->geometry()));
        EXPECT_EQ(QApplication::focusWidget(), view);

        // Escape closes it and sends nothing; the pending refresh does not bring it back.
        QTest::keyClick(view, Qt::Key_Escape);
        EXPECT_FALSE(popup->isVisible());
        waitFor([] { return false; }, 300ms);
        EXPECT_FALSE(popup->isVisible());
        EXPECT_TRUE(shellLine(tab).ends_with("cd completion-t")) << shellLine(tab);
        QTest::keyClick(view, Qt::Key_Backspace);
        QTest::keyClicks(view, "t");
        ASSERT_TRUE(offers(tab, "completion-target/"));

        QTest::keyClick(view, Qt::Key_Tab);
        EXPECT_EQ(tab->prompt.line, "cd completion-target/");
        ASSERT_TRUE(waitFor([&] { return shellLine(tab).ends_with(tab->prompt.line); })) << shellLine(tab);
        // A folder keeps the popup open for the next part; the escaped space is the shell's.
        ASSERT_TRUE(offers(tab, "completion-target/inner\\ folder/"));
        QTest::keyClick(view, Qt::Key_Tab);
        EXPECT_EQ(tab->prompt.line, "cd completion-target/inner\\ folder/");
        ASSERT_TRUE(waitFor([&] { return shellLine(tab).ends_with(tab->prompt.line); })) << shellLine(tab);

        // Return runs the line.
        QTest::keyClick(view, Qt::Key_Return);
        QTest::keyClicks(view, "pwd");
        QTest::keyClick(view, Qt::Key_Return);
        EXPECT_TRUE(shows(tab, (home / "completion-target" / "inner folder").string())) << screenText(*tab->emulator);

        // A file ends the word; Return with rows on screen closes the popup and runs the line.
        QTest::keyClicks(view, "cat ../../completion-f");
        ASSERT_TRUE(offers(tab, "../../completion-file.txt"));
        QTest::keyClick(view, Qt::Key_Return);
        EXPECT_FALSE(popup->isVisible());
        EXPECT_TRUE(shows(tab, "No such file")) << screenText(*tab->emulator);   // "completion-f" itself ran
        windowed.model->closeAll();
    }
}

// The shell's echo of a line ending in a space ends in blanks, and a long line wraps onto the
// next row: both must still count as showing what was typed.
TEST_F(Completion, NextWordAfterASpaceAndOnAWrappedLine)
{
    startDemo();
    auto tab = localTab("bash");
    ASSERT_TRUE(tab);
    auto* view = viewOf(tab);
    view->setFocus();
    const int64_t promptWidth = tab->emulator->cursorX();
    const auto atPrompt = [&] {
        return waitFor([&] { return tab->emulator->cursorX() == promptWidth && tab->prompt.line.empty(); });
    };

    QTest::keyClicks(view, "git ");
    ASSERT_TRUE(offers(tab, "status")) << shellLine(tab);
    QTest::keyClick(view, Qt::Key_U, Qt::ControlModifier);
    ASSERT_TRUE(atPrompt());

    // A submitted line ending in a space is the command that ran.
    std::vector<std::string> ran;
    tab->commandRun.push_back([&](const std::string& line) { ran.push_back(line); });
    const std::string submitted = "echo trailing-marker ";
    QTest::keyClicks(view, QString::fromStdString(submitted));
    // The shell has echoed the last space too: the line is what the screen shows before the cursor.
    ASSERT_TRUE(waitFor([&] {
        return shellLine(tab).ends_with("trailing-marker")
            && tab->emulator->cursorX() == promptWidth + static_cast<int64_t>(submitted.size());
    }));
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(ran, std::vector<std::string>{"echo trailing-marker "});
    EXPECT_EQ(app->completion()->history->rank(u"echo trailing-m", std::nullopt, 1).size(), 1u);
    ASSERT_TRUE(shows(tab, "\ntrailing-marker"));
    ASSERT_TRUE(atPrompt());

    // "; git st" straddles the end of the row: its last 24 characters are on two rows.
    const int64_t filler = tab->emulator->cols() - promptWidth - 9;
    ASSERT_GT(filler, 20);
    QTest::keyClicks(view, QString::fromStdString("echo " + std::string(size_t(filler), 'w') + "; git st"));
    ASSERT_TRUE(waitFor([&] { return shellLine(tab) == "t st"; })) << screenText(*tab->emulator);
    EXPECT_TRUE(offers(tab, "status")) << screenText(*tab->emulator);
}

// The repository's branches, asked of the real git in the shell's folder.
TEST_F(Completion, BranchesOfTheRepositoryTheShellIsIn)
{
    startDemo();
    const fs::path repo = platform::Paths::home() / "branches-repo";
    fs::create_directories(repo);
    const std::string git = "git -C " + testsupport::shellQuote(repo.string()) + " -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(testsupport::runCommand(git + "init -q -b main && " + git + "commit -q --allow-empty -m one && " + git
                                      + "branch feature/login")
                  .exitCode,
              0);
    auto tab = localTab("bash");
    ASSERT_TRUE(tab);
    auto* view = viewOf(tab);
    QTest::keyClicks(view, "cd branches-repo");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return tab->workingDirectory && tab->workingDirectory->ends_with("branches-repo"); }))
        << tab->workingDirectory.value_or("none");
    QTest::keyClicks(view, "git checkout ");
    ASSERT_TRUE(offers(tab, "feature/login")) << shellLine(tab);
    EXPECT_TRUE(offers(tab, "main"));
    QTest::keyClicks(view, "fe");
    ASSERT_TRUE(offers(tab, "feature/login"));
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(tab->prompt.line, "git checkout feature/login");
    EXPECT_TRUE(waitFor([&] { return shellLine(tab).ends_with(tab->prompt.line); })) << shellLine(tab);
}

// A saved host on another port than 22 goes in with its port flag, so Return reaches it.
TEST_F(Completion, SavedHostGoesInWithItsPort)
{
    signIn();
    core::ClientDraft draft;
    draft.name = "db";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    draft.port = 2222;
    draft.username = "admin";
    save(draft);
    auto tab = localTab("bash");
    ASSERT_TRUE(tab);
    auto* view = viewOf(tab);
    QTest::keyClicks(view, "ssh db");
    ASSERT_TRUE(offers(tab, "-p 2222 admin@127.0.0.1")) << shellLine(tab);
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(tab->prompt.line, "ssh -p 2222 admin@127.0.0.1");
    EXPECT_TRUE(waitFor([&] { return shellLine(tab).ends_with(tab->prompt.line); })) << shellLine(tab);
    QTest::keyClick(view, Qt::Key_U, Qt::ControlModifier);   // nothing is run
}

TEST_F(Completion, SshTabListsRemoteFolders)
{
    signIn();
    sshClient("lab");
    auto tab = connectFromCard("lab");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    ASSERT_FALSE(tab->ended.get());
    ASSERT_TRUE(prompted(tab));
    ASSERT_TRUE(controllerOf(tab));
    auto* view = viewOf(tab);
    QTest::keyClicks(view, "ls /tm");
    ASSERT_TRUE(offers(tab, "/tmp/")) << shellLine(tab);
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(tab->prompt.line, "ls /tmp/");
    EXPECT_TRUE(waitFor([&] { return shellLine(tab).ends_with("ls /tmp/"); })) << shellLine(tab);
    // The command run goes to the shared history, with the client.
    QTest::keyClick(view, Qt::Key_Return);
    const auto id = complete::fromUtf8(tab->clientId->description());
    ASSERT_TRUE(waitFor([&] { return !app->completion()->history->rank(u"ls /tm", id, 1).empty(); }));
    EXPECT_TRUE(app->completion()->history->rank(u"ls /tm", id, 1).front().usedOnCurrentHost);

    // A generated argument's values come from the host the tab is on, over its connection.
    ASSERT_TRUE(waitFor([&] { return shellLine(tab) == "$"; })) << shellLine(tab);
    QTest::keyClicks(view, "sudo -u " + QString::fromStdString(testsupport::sshTestAccount().user.substr(0, 2)));
    EXPECT_TRUE(offers(tab, testsupport::sshTestAccount().user)) << shellLine(tab);
}

// In a folder of 20,000 files a name far past the first 400 in sorted order is offered, in a
// local tab and in an SSH tab on the real server, and the popup counts what it cannot show.
TEST_F(Completion, NameInALargeFolderCompletesLocallyAndOverSsh)
{
    testsupport::TempDir big{"ostrel-large-folder"};
    for (int i = 0; i < 20000; ++i) {
        const std::string number = std::to_string(i);
        std::ofstream(big / ("file-" + std::string(5 - number.size(), '0') + number)) << "";
    }
    fs::permissions(big.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                    | fs::perms::others_read | fs::perms::others_exec);
    const std::string folder = big.path().string();
    signIn();
    sshClient("lab");
    auto check = [&](const std::shared_ptr<SessionTab>& tab) {
        auto* view = viewOf(tab);
        view->setFocus();
        QTest::keyClicks(view, QString::fromStdString("cat " + folder + "/file-0198"));
        ASSERT_TRUE(offers(tab, folder + "/file-01987")) << shellLine(tab);
        EXPECT_EQ(controllerOf(tab)->model().more.get(), "and 2 more: type more of the name");   // of 10
        QTest::keyClick(view, Qt::Key_U, Qt::ControlModifier);
        QTest::keyClicks(view, QString::fromStdString("cat " + folder + "/file-"));
        ASSERT_TRUE(offers(tab, folder + "/file-00000")) << shellLine(tab);
        EXPECT_EQ(controllerOf(tab)->model().more.get(), "and 19,992 more: type more of the name");
        QTest::keyClick(view, Qt::Key_U, Qt::ControlModifier);
    };
    {
        SCOPED_TRACE("local");
        auto local = localTab("bash");
        ASSERT_TRUE(local);
        check(local);
    }
    SCOPED_TRACE("ssh");
    auto ssh = connectFromCard("lab");
    ASSERT_TRUE(ssh);
    ASSERT_TRUE(settled(ssh));
    ASSERT_TRUE(prompted(ssh));
    check(ssh);
}

// The fixture's commands sleep before they run: the 3-second limit ends the listing, nothing
// is offered from it, and typing goes on meanwhile.
TEST_F(Completion, ListingsThatOutlastTheLimitGiveNothing)
{
    testsupport::TempDir markers{"ostrel-slow-exec"};
    fs::permissions(markers.path(), fs::perms::all);
    const fs::path script = markers / "slow.sh";
    std::ofstream(script) << "#!/bin/sh\nif [ -n \"$SSH_ORIGINAL_COMMAND\" ]; then\n  touch '"
                          << (markers / "started").string() << "'\n  sleep 6\n  touch '" << (markers / "done").string()
                          << "'\n  exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\nfi\nexec /bin/sh\n";
    fs::permissions(script, fs::perms::all);
    testsupport::SshdConfig config;
    config.extraLines = {"ForceCommand " + script.string()};
    testsupport::Sshd slow(config);

    signIn();
    clientOf(slow, "slow");
    auto tab = connectFromCard("slow");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    ASSERT_FALSE(tab->ended.get()) << slow.logTail();
    ASSERT_TRUE(prompted(tab));
    auto* view = viewOf(tab);
    QTest::keyClicks(view, "ls /tm");
    ASSERT_TRUE(waitFor([&] { return fs::exists(markers / "started"); }, 15s)) << slow.logTail();
    QTest::keyClicks(view, "p");   // typing is not held up by the listing
    EXPECT_EQ(tab->prompt.line, "ls /tmp");
    ASSERT_TRUE(waitFor([&] { return fs::exists(markers / "done"); }, 20s));
    waitFor([] { return false; }, 500ms);
    const auto shown = rows(tab);
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "/tmp/"), shown.end());
}

TEST_F(Completion, AnotherSavedHostThroughABackgroundConnection)
{
    signIn();
    auto& sshd = testsupport::Sshd::shared();
    trust(sshd);
    const auto allowed = clientOf(sshd, "lab2");
    const auto refused = clientOf(sshd, "lab3", false);
    auto tab = localTab("bash");
    ASSERT_TRUE(tab);
    auto* view = viewOf(tab);
    QTest::keyClicks(view, "scp notes.txt lab2:/tm");
    ASSERT_TRUE(offers(tab, "lab2:/tmp/", 30s)) << shellLine(tab);
    const auto open = app->connections->openBackground();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].client, allowed.id);

    // A client that keeps background connections off is not connected to.
    QTest::keyClick(view, Qt::Key_U, Qt::ControlModifier);
    QTest::keyClicks(view, "scp notes.txt lab3:/tm");
    waitFor([] { return false; }, 1500ms);
    const auto shown = rows(tab);
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "lab3:/tmp/"), shown.end());
    for (const auto& each : app->connections->openBackground())
        EXPECT_NE(each.client, refused.id);
}

TEST_F(Completion, SnippetsAndCommandsOfEarlierTabs)
{
    signIn();
    app->workspace.get()->saveSnippet(std::nullopt, "saymarker", "echo hello-from-snippet", "Say hello");
    auto tab = localTab("bash");
    ASSERT_TRUE(tab);
    auto* view = viewOf(tab);
    QTest::keyClicks(view, "saym");
    ASSERT_TRUE(offers(tab, "echo hello-from-snippet"));
    QTest::keyClick(view, Qt::Key_Tab);   // no blanks: no dialog
    EXPECT_EQ(tab->prompt.line, "echo hello-from-snippet");
    ASSERT_TRUE(waitFor([&] { return shellLine(tab).ends_with(tab->prompt.line); })) << shellLine(tab);
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(shows(tab, "\nhello-from-snippet"));

    // Another tab offers the command the first one ran.
    auto second = localTab("bash");
    ASSERT_TRUE(second);
    QTest::keyClicks(viewOf(second), "echo hel");
    EXPECT_TRUE(offers(second, "echo hello-from-snippet"));
}

// A scripted model writes the command; it goes on the prompt and runs only on Return.
TEST_F(Completion, WrittenCommandGoesOnThePromptWithoutRunning)
{
    struct Describe final : AlertPresenter {
        std::vector<std::string> titles;
        AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
        {
            titles.push_back(alert.messageText);
            AlertAnswer answer;
            answer.button = 0;
            answer.texts = {"print a marker"};
            return answer;
        }
    };
    auto describe = std::make_shared<Describe>();
    startDemo();
    Prompts::setPresenter(describe);
    auto chatCalls = std::make_shared<std::atomic<int>>(0);
    app->terminal().aiHasModel = [](const std::string&) { return true; };
    app->terminal().aiComplete = [chatCalls](const std::string&, const std::string& slot,
                                             const std::optional<std::string>&, const TerminalHooks::AiRequestBuilder&,
                                             const platform::CancelToken&) {
        if (slot == "chat")
            ++*chatCalls;
        return std::optional<std::string>("```sh\necho written-$((6*7))\n```");
    };
    auto tab = localTab("bash");
    ASSERT_TRUE(tab);
    auto* view = viewOf(tab);
    QTest::keyClick(view, Qt::Key_I, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return shellLine(tab).ends_with("echo written-$((6*7))"); })) << shellLine(tab);
    EXPECT_EQ(describe->titles, std::vector<std::string>{"Describe what you want"});
    EXPECT_EQ(chatCalls->load(), 1);
    waitFor([] { return false; }, 300ms);
    EXPECT_EQ(screenText(*tab->emulator).find("written-42"), std::string::npos);   // not run
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_TRUE(shows(tab, "written-42"));
    Prompts::setPresenter(alerts);
}
