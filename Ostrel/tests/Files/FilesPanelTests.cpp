// The file panels through the running application: a tab's side panel and a client's files
// window over the sshd fixture (with SFTP and without), and over this computer beside a real
// bash tab that reports its folder; the tool buttons driven with QTest, copies compared byte for
// byte, the conflict question answered by a test presenter, and sign-out closing everything.

#include "ComposedApp.h"
#include "FilesFixture.h"

#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Completion/CompletionController.h"
#include "Ostrel/Files/EditorWindow.h"
#include "Ostrel/Files/FileListView.h"
#include "Ostrel/Files/FilesPanelView.h"
#include "Ostrel/Files/FilesService.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/UI/FilePanels.h"

#include "testsupport/TempHome.h"

#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>

namespace ostrel::app::test {
namespace {

using core::RemoteFs;

void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string randomBytes(size_t size)
{
    const auto bytes = platform::Crypto::randomBytes(size);
    return {bytes.begin(), bytes.end()};
}

// A folder both this process and the fixture's account may write in.
struct SharedFolder {
    testsupport::TempDir dir{"ostrel-panel"};
    SharedFolder() { fs::permissions(dir.path(), fs::perms::all); }
    std::string path() const { return dir.path().string(); }
    fs::path operator/(const std::string& name) const { return dir.path() / name; }
};

// Answers the open panels as the person would.
class Panels : public FilePanels::Presenter {
public:
    std::optional<fs::path> open(const FilePanels::OpenRequest&) override { return std::nullopt; }
    std::optional<fs::path> save(const FilePanels::SaveRequest&) override { return std::nullopt; }
    std::vector<fs::path> openMany(const FilePanels::OpenManyRequest& request) override
    {
        titles.push_back(request.title);
        return upload;
    }
    std::optional<fs::path> folder(const FilePanels::FolderRequest& request) override
    {
        titles.push_back(request.title + " / " + request.button);
        return downloadTo;
    }
    std::vector<fs::path> upload;
    std::optional<fs::path> downloadTo;
    std::vector<std::string> titles;
};

// The "Already exists" question: answered by `answer`, which may also act first.
class Conflicts : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        asked.push_back(alert);
        AlertAnswer out;
        out.button = answer ? answer(alert) : 1;
        return out;
    }
    std::function<int(const Alert&)> answer;
    std::vector<Alert> asked;
};

class FilesPanels : public ComposedApp {
protected:
    FilesPanels() { FilePanels::setPresenter(panels); }
    ~FilesPanels() override
    {
        EditorWindowController::closeAll();
        FilePanels::setPresenter(nullptr);
    }

    FilesPanelBody* panelOf(const std::shared_ptr<SessionTab>& tab)
    {
        tab->panel.set(SidePanel::Files);
        FilesPanelBody* found = nullptr;
        waitFor([&] {
            for (auto* view : all<FilesPanelView>(*windowed.window))
                if (view->body() && view->body()->model()->tab.lock() == tab)
                    found = view->body();
            return found != nullptr;
        });
        return found;
    }
    static bool opened(FilesPanelBody& body)
    {
        return waitFor([&] { return body.model()->list->fs.get() && !body.model()->list->loading.get(); }, 30s);
    }
    static bool idle(FilesPanelModel& model)
    {
        return waitFor([&] { return !model.busy.get() && !model.list->loading.get(); }, 60s);
    }
    static void press(FilesPanelBody& body, const std::string& help)
    {
        auto* button = body.tool(help);
        ASSERT_TRUE(button) << help;
        ASSERT_TRUE(button->isEnabled()) << help;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    static const RemoteFileEntry* entry(FileListModel& list, const std::string& name)
    {
        for (const auto& each : list.entries.get())
            if (each.name == name)
                return &each;
        return nullptr;
    }
    void go(FilesPanelBody& body, const std::string& folder)
    {
        body.model()->list->go(folder, Record::Yes);
        ASSERT_TRUE(waitFor([&] { return body.model()->list->current.get() == folder && !body.model()->list->loading.get(); }));
    }

    std::shared_ptr<Panels> panels = std::make_shared<Panels>();
    std::shared_ptr<Conflicts> conflicts = std::make_shared<Conflicts>();
};

TEST_F(FilesPanels, ASshTabsPanelCopiesBothWaysAndSignOutClosesEverything)
{
    signIn();
    const auto client = sshClient("web-1");
    const auto tab = connectFromCard("web-1");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    ASSERT_FALSE(tab->ended.get());

    // The tab bar's files button opens the panel, which lists the server's home folder.
    auto* filesButton = [&]() -> PanelButton* {
        for (auto* each : all<PanelButton>(*windowed.window))
            if (each->toolTip().startsWith("Files"))
                return each;
        return nullptr;
    }();
    ASSERT_TRUE(filesButton);
    filesButton->click();
    auto* body = panelOf(tab);
    ASSERT_TRUE(body);
    auto& model = *body->model();
    ASSERT_TRUE(opened(*body)) << model.list->status.get();
    EXPECT_EQ(model.list->current.get(), model.list->fs.get()->home());
    EXPECT_EQ(model.list->fs.get()->name(), "web-1");
    EXPECT_EQ(body->shownTools(),
              (std::vector<std::string>{"New folder", "Upload files", "Download selected", "Follow the terminal's folder",
                                        "Go to this folder in the terminal", "Close file panel"}));

    // Upload through the button's open panel, then download into another folder.
    SharedFolder remote, local, back;
    const std::string payload = randomBytes(3 * 1024 * 1024 + 17);
    writeBytes(local / "data.bin", payload);
    fs::create_directory(local / "sub");
    writeBytes(local / "sub" / "note.txt", "inside\n");
    go(*body, remote.path());
    panels->upload = {local / "data.bin", local / "sub"};
    press(*body, "Upload files");
    ASSERT_TRUE(idle(model));
    EXPECT_EQ(panels->titles.back(), "Upload to web-1");
    EXPECT_EQ(model.list->status.get(), core::Transfers::summary(2, 0));
    EXPECT_EQ(bytesOf(remote / "data.bin"), payload);
    EXPECT_EQ(bytesOf(remote / "sub" / "note.txt"), "inside\n");
    ASSERT_TRUE(entry(*model.list, "data.bin")) << "the folder is listed again";

    model.list->click(*entry(*model.list, "data.bin"), {});
    panels->downloadTo = back.dir.path();
    press(*body, "Download selected");
    ASSERT_TRUE(idle(model));
    EXPECT_EQ(panels->titles.back(), "Download to / Download");
    EXPECT_EQ(bytesOf(back / "data.bin"), payload);

    // The same upload again: each existing name is asked about; declined, it is skipped.
    Prompts::setPresenter(conflicts);
    panels->upload = {local / "data.bin"};
    writeBytes(local / "data.bin", "newer");
    press(*body, "Upload files");
    ASSERT_TRUE(idle(model));
    ASSERT_EQ(conflicts->asked.size(), 1u);
    EXPECT_EQ(conflicts->asked[0].messageText, "Already exists");
    EXPECT_EQ(conflicts->asked[0].informativeText, "\"data.bin\" already exists in the destination. Replace it?");
    EXPECT_EQ(model.list->status.get(), core::Transfers::summary(0, 1));
    EXPECT_EQ(bytesOf(remote / "data.bin"), payload);

    // Answered with Replace, the file is written over.
    conflicts->answer = [](const Alert&) { return 0; };
    press(*body, "Upload files");
    ASSERT_TRUE(idle(model));
    EXPECT_EQ(bytesOf(remote / "data.bin"), "newer");

    // The client's "Files" opens one files window, brought forward the second time.
    Prompts::setPresenter(alerts);
    const auto action = std::find_if(app->clientActions.begin(), app->clientActions.end(),
                                     [](const ClientAction& each) { return each.title == "Files"; });
    ASSERT_NE(action, app->clientActions.end());
    action->run(client);
    action->run(client);
    const auto files = app->files();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->windowCount(), 1u);
    QPointer<FilesWindow> window = files->window(client.id);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "web-1 files");
    EXPECT_EQ(window->size(), QSize(760, 560));
    auto* windowBody = window->findChild<FilesPanelBody*>();
    ASSERT_TRUE(waitFor([&] { return windowBody->model()->list->fs.get() != nullptr; }, 30s));
    EXPECT_EQ(windowBody->shownTools(), (std::vector<std::string>{"New folder", "Upload files", "Download selected"}));

    // Sign-out closes the panels and the window.
    EXPECT_EQ(files->panelCount(), 1u);
    app->signOut();
    ASSERT_TRUE(waitFor([&] { return window.isNull(); }));
    EXPECT_EQ(files->windowCount(), 0u);
    EXPECT_EQ(files->panelCount(), 0u);
    EXPECT_FALSE(model.following());
}

TEST_F(FilesPanels, AServerWithoutSftpAndClientsThatCannotOpen)
{
    signIn();
    auto& old = serverWithoutSftp();
    core::ClientDraft draft;
    draft.name = "old-box";
    draft.protocolName = "ssh";
    draft.host = old.host();
    draft.port = old.port();
    draft.username = testsupport::sshTestAccount().user;
    draft.options.shellIntegration = false;
    draft.newSecret = core::ClientSecret{std::nullopt, fileText(old.clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                         std::nullopt, std::nullopt};
    const auto fallback = save(draft);
    const auto files = app->files();
    ASSERT_TRUE(files);

    files->openWindow(fallback);
    auto* body = files->window(fallback.id)->findChild<FilesPanelBody*>();
    ASSERT_TRUE(opened(*body)) << body->model()->list->status.get();
    EXPECT_TRUE(body->model()->list->fs.get()->isFallback());
    EXPECT_FALSE(body->tool("New folder")->isEnabled());
    EXPECT_TRUE(body->tool("Upload files")->isEnabled());
    EXPECT_TRUE(body->tool("Download selected")->isEnabled());

    // The fallback cannot read a file for editing: the reason, and no editor.
    SharedFolder folder;
    writeBytes(folder / "motd", "hello\n");
    fs::permissions(folder / "motd", fs::perms::all);
    go(*body, folder.path());
    body->model()->edit(*entry(*body->model()->list, "motd"));
    ASSERT_TRUE(waitFor([&] { return body->model()->list->statusIsError.get(); }));
    EXPECT_EQ(body->model()->list->status.get(), "Couldn't open the file: Editing needs SFTP, which this server doesn't have.");
    EXPECT_TRUE(EditorWindowController::open().empty());

    // A telnet client is refused; retrying does nothing.
    const auto telnet = streamClient("switch", "telnet", closedPort());
    files->openWindow(telnet);
    auto* refused = files->window(telnet.id)->findChild<FilesPanelBody*>();
    ASSERT_TRUE(waitFor([&] { return refused->model()->list->statusIsError.get(); }));
    EXPECT_EQ(refused->model()->list->status.get(), "The file panel needs an SSH connection, and this tab uses telnet.");
    press(*refused, "Try connecting again");
    EXPECT_EQ(refused->model()->list->status.get(), "The file panel needs an SSH connection, and this tab uses telnet.");
    EXPECT_FALSE(refused->tool("New folder")->isEnabled());

    // An SSH client nobody answers for: the explanation, and the retry button, which connects again.
    core::ClientDraft nobody;
    nobody.name = "gone";
    nobody.protocolName = "ssh";
    nobody.host = "127.0.0.1";
    nobody.port = closedPort();
    nobody.username = "x";
    const auto gone = save(nobody);
    files->openWindow(gone);
    auto* failed = files->window(gone.id)->findChild<FilesPanelBody*>();
    ASSERT_TRUE(waitFor([&] { return failed->model()->list->statusIsError.get(); }, 30s));
    const std::string explanation = failed->model()->list->status.get();
    EXPECT_NE(explanation, FilesPanelModel::connecting);
    EXPECT_FALSE(failed->model()->started);
    auto* retry = failed->tool("Try connecting again");
    EXPECT_FALSE(retry->isHidden());
    press(*failed, "Try connecting again");
    EXPECT_EQ(failed->model()->list->status.get(), FilesPanelModel::connecting);
    EXPECT_TRUE(retry->isHidden());
    ASSERT_TRUE(waitFor([&] { return failed->model()->list->statusIsError.get(); }, 30s));
    EXPECT_EQ(failed->model()->list->status.get(), explanation);

    // Closing a window forgets it; opening again makes a new model.
    const auto first = failed->model();
    files->window(gone.id)->close();
    ASSERT_TRUE(waitFor([&] { return files->window(gone.id) == nullptr; }));
    files->openWindow(gone);
    EXPECT_NE(files->window(gone.id)->model(), first);
}

TEST_F(FilesPanels, ALocalPanelFollowsARealBashAndSendsItsFolderBack)
{
    signIn();
    SharedFolder folder;
    fs::create_directory(folder / "my app");
    fs::create_directory(folder / "logs");
    const std::string spaced = (folder / "my app").string();
    windowed.model->newLocalTab(sessions::LocalShellProfile{"bash", "bash", "/bin/bash", {}}, AsAdministrator::No);
    auto tab = windowed.model->current();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    type(tab, QString::fromStdString("cd " + (folder / "logs").string()));
    ASSERT_TRUE(waitFor([&] { return tab->emulator->workingDirectory() == (folder / "logs").string(); }, 30s));

    auto* body = panelOf(tab);
    ASSERT_TRUE(body);
    auto& model = *body->model();
    ASSERT_TRUE(opened(*body));
    EXPECT_EQ(model.list->current.get(), (folder / "logs").string()) << "starts in the shell's folder";
    EXPECT_TRUE(model.isLocal());
    EXPECT_EQ(model.label(), "This computer");
    EXPECT_FALSE(body->tool("Upload files")->isEnabled());
    EXPECT_FALSE(body->tool("Download selected")->isEnabled());
    EXPECT_TRUE(body->tool("New folder")->isEnabled());
    auto* location = body->tool("Follow the terminal's folder");
    EXPECT_EQ(location->toolTip(), "Following the terminal's folder (click to stop)");
    EXPECT_EQ(location->tintColor(), Theme::accent());

    // The shell moves: the panel follows; browsing away afterwards is not undone.
    type(tab, QString::fromStdString("cd " + folder.path()));
    ASSERT_TRUE(waitFor([&] { return model.list->current.get() == folder.path() && !model.list->loading.get(); }, 30s));
    go(*body, (folder / "logs").string());
    const auto loads = model.list->loadCount;
    waitFor([] { return false; }, 2 * FilesPanelModel::followInterval);
    EXPECT_EQ(model.list->loadCount, loads);
    EXPECT_EQ(model.list->current.get(), (folder / "logs").string());

    // "Open in terminal" on a folder with a space: the shell goes there, the panel lists nothing again.
    model.list->go(folder.path(), Record::Yes);
    ASSERT_TRUE(waitFor([&] { return model.list->current.get() == folder.path() && !model.list->loading.get(); }));
    const auto* target = entry(*model.list, "my app");
    ASSERT_TRUE(target);
    const auto menu = model.menu(*target);
    std::vector<std::string> titles;
    for (const auto& item : menu)
        titles.push_back(item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Open", "Show in file manager", "Open in terminal"}));
    const auto before = model.list->loadCount;
    menu.back().run();
    ASSERT_TRUE(waitFor([&] { return tab->emulator->workingDirectory() == spaced; }, 30s));
    waitFor([] { return false; }, 2 * FilesPanelModel::followInterval);
    EXPECT_EQ(model.list->loadCount, before);

    // A name holding control characters is never typed.
    type(tab, "echo typed-$((6*7))");
    ASSERT_TRUE(shows(tab, "typed-42"));
    for (const std::string& bad : {folder.path() + "/x\ny", folder.path() + "/a\x03" "b", folder.path() + "/c\x7f",
                                  folder.path() + "/d\xc2\x9b" "e"}) {
        SCOPED_TRACE(bad);
        model.openInTerminal(bad);
        EXPECT_EQ(model.list->status.get(), FilesPanelModel::controlCharacters);
        EXPECT_TRUE(model.list->statusIsError.get());
    }
    EXPECT_EQ(tab->emulator->workingDirectory(), spaced);

    // Following off: the shell moves alone.
    QTest::mouseClick(location, Qt::LeftButton);
    EXPECT_EQ(location->toolTip(), "Follow the terminal's folder");
    EXPECT_EQ(location->tintColor(), Theme::muted());
    type(tab, QString::fromStdString("cd " + (folder / "logs").string()));
    ASSERT_TRUE(waitFor([&] { return tab->emulator->workingDirectory() == (folder / "logs").string(); }, 30s));
    waitFor([] { return false; }, 2 * FilesPanelModel::followInterval);
    EXPECT_EQ(model.list->current.get(), folder.path());

    // The close button hides the panel; closing the tab shuts the model down at the next tick.
    press(*body, "Close file panel");
    EXPECT_FALSE(tab->panel.get().has_value());
    const auto kept = app->files()->panel(tab);
    EXPECT_EQ(kept.get(), &model);
    windowed.model->close(tab);
    tab.reset();
    // The tab's widgets go with the event loop's deferred deletes, which a test's loop leaves.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(waitFor([&] { return !kept->following(); }, 30s));
}

// Inside fish's single quotes a backslash escapes the quote, so POSIX quoting of this name
// ends the word early in fish and runs the rest. "Open in terminal" in a fish tab, on this
// computer and over SSH with fish as the login shell, must take fish into the folder and run
// nothing of its name.
TEST_F(FilesPanels, OpenInTerminalTakesFishIntoAFolderNamedToBreakOut)
{
    ASSERT_TRUE(fs::exists("/usr/bin/fish")) << "scripts/bootstrap test installs fish";
    signIn();
    const std::string name = "x\\'; touch PWNED #";
    const auto enters = [&](const std::shared_ptr<SessionTab>& tab) {
        auto* body = panelOf(tab);
        ASSERT_TRUE(body);
        ASSERT_TRUE(opened(*body)) << body->model()->list->status.get();
        SharedFolder folder;
        fs::create_directory(folder / name);
        type(tab, QString::fromStdString("cd " + folder.path()));   // where a break-out would touch
        go(*body, folder.path());
        const auto* target = entry(*body->model()->list, name);
        ASSERT_TRUE(target);
        const auto menu = body->model()->menu(*target);
        const auto open = std::find_if(menu.begin(), menu.end(), [](const auto& item) { return item.title == "Open in terminal"; });
        ASSERT_NE(open, menu.end());
        open->run();
        type(tab, QString::fromStdString("pwd > " + (folder / "where").string()));
        ASSERT_TRUE(waitFor([&] { return bytesOf(folder / "where") == (folder / name).string() + "\n"; }, 30s))
            << bytesOf(folder / "where") << "\n" << screenText(*tab->emulator);
        EXPECT_FALSE(fs::exists(folder / "PWNED"));
        EXPECT_FALSE(body->model()->list->statusIsError.get()) << body->model()->list->status.get();
    };

    windowed.model->newLocalTab(sessions::LocalShellProfile{"fish", "fish", "/usr/bin/fish", {}}, AsAdministrator::No);
    const auto local = windowed.model->current();
    ASSERT_TRUE(local);
    ASSERT_TRUE(settled(local));
    {
        SCOPED_TRACE("local fish");
        enters(local);
    }

    const auto account = testsupport::accountWithShell("ostrelfish", "/usr/bin/fish");
    if (!account)
        GTEST_SKIP() << "an account whose login shell is fish needs root";
    testsupport::SshdConfig config;
    config.extraLines = {"AllowUsers " + account->user};
    testsupport::Sshd sshd(config);
    save(sshDraft("fish-host", sshd, account->user));
    const auto remote = connectFromCard("fish-host");
    ASSERT_TRUE(remote);
    ASSERT_TRUE(settled(remote));
    ASSERT_FALSE(remote->ended.get()) << sshd.logTail();
    // The server's word on its login shell decides the quoting; until it has come, such a
    // name is refused.
    ASSERT_TRUE(waitFor([&] { return remote->shellProgram == "fish"; }, 30s)) << remote->shellProgram.value_or("none");
    SCOPED_TRACE("fish over SSH");
    enters(remote);
}

// tcsh expands history's "!" even inside single quotes, so a folder named to recall words of
// the line before ends the quotes and runs what it holds. In a bash tab where the person ran
// `exec tcsh -f` (the same process, now tcsh), what is typed is quoted for tcsh, the program
// in the foreground: "Open in terminal" on a folder, then on the hostile one, runs nothing.
TEST_F(FilesPanels, OpenInTerminalQuotesForTcshStartedInABashTab)
{
    ASSERT_TRUE(fs::exists("/usr/bin/tcsh")) << "scripts/bootstrap test installs tcsh";
    signIn();
    SharedFolder folder;
    const std::string hostile = "z!-1:1:h; touch PWNED-tcsh; echo !-1:1:h";
    fs::create_directory(folder / "a");
    fs::create_directory(folder / hostile);
    windowed.model->newLocalTab(sessions::LocalShellProfile{"bash", "bash", "/bin/bash", {}}, AsAdministrator::No);
    const auto tab = windowed.model->current();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    auto* body = panelOf(tab);
    ASSERT_TRUE(body);
    ASSERT_TRUE(opened(*body)) << body->model()->list->status.get();
    type(tab, QString::fromStdString("cd " + folder.path()));
    type(tab, "exec tcsh -f");
    type(tab, "echo $version | tr a-z A-Z | cut -c1-4");
    ASSERT_TRUE(shows(tab, "TCSH")) << screenText(*tab->emulator);
    // The tab learns of the new foreground program as the shell's prompt comes back.
    ASSERT_TRUE(waitFor([&] { return tab->shellRules() == platform::ShellRules::csh; }, 10s));
    go(*body, folder.path());
    for (const std::string& name : {std::string("a"), hostile}) {
        SCOPED_TRACE(name);
        const auto* target = entry(*body->model()->list, name);
        ASSERT_TRUE(target);
        const auto menu = body->model()->menu(*target);
        const auto open = std::find_if(menu.begin(), menu.end(), [](const auto& item) { return item.title == "Open in terminal"; });
        ASSERT_NE(open, menu.end());
        // The last line's command has ended and tcsh is in the foreground again.
        ASSERT_TRUE(waitFor([&] { return tab->shellRules() == platform::ShellRules::csh; }, 10s));
        open->run();
        EXPECT_FALSE(body->model()->list->statusIsError.get()) << body->model()->list->status.get();
        type(tab, QString::fromStdString("pwd > " + (folder / "where").string()));
        ASSERT_TRUE(waitFor([&] { return bytesOf(folder / "where") == (folder / name).string() + "\n"; }, 30s))
            << bytesOf(folder / "where") << "\n" << screenText(*tab->emulator);
        if (body->model()->list->current.get() != folder.path())
            go(*body, folder.path());
    }
    for (const auto& where : {folder / "PWNED-tcsh", folder / "a" / "PWNED-tcsh", folder / hostile / "PWNED-tcsh"})
        EXPECT_FALSE(fs::exists(where)) << where;
}

// Completions are quoted for the program that reads the line: a PowerShell started in a bash
// tab gets PowerShell's quoting, where a backslash before ";" would leave the ";" a separator.
TEST_F(FilesPanels, CompletionIsQuotedForThePowerShellStartedInABashTab)
{
    signIn();
    SharedFolder folder;
    // A copy, not a link: the foreground program is named by what it runs.
    fs::copy_file(fs::canonical("/bin/sh"), folder / "pwsh");
    fs::permissions(folder / "pwsh", fs::perms::owner_all);
    windowed.model->newLocalTab(sessions::LocalShellProfile{"bash", "bash", "/bin/bash", {}}, AsAdministrator::No);
    const auto tab = windowed.model->current();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    EXPECT_EQ(CompletionController::shellOf(*tab), complete::ShellKind::posix);
    type(tab, QString::fromStdString("exec " + (folder / "pwsh").string()));
    ASSERT_TRUE(waitFor([&] { return tab->shellRules() == platform::ShellRules::powerShell; }, 30s))
        << screenText(*tab->emulator);
    EXPECT_EQ(CompletionController::shellOf(*tab), complete::ShellKind::powerShell);
}

TEST_F(FilesPanels, EditsSmallFilesAndStopsAndFailsCopiesWithTheirTexts)
{
    signIn();
    const auto files = app->files();
    const auto client = sshClient("db");
    files->openWindow(client);
    auto* body = files->window(client.id)->findChild<FilesPanelBody*>();
    auto& model = *body->model();
    ASSERT_TRUE(opened(*body)) << model.list->status.get();
    SharedFolder remote, local;
    writeBytes(remote / "limit.txt", std::string(RemoteFs::editLimit - 1, 'a') + "\n");
    writeBytes(remote / "over.txt", std::string(RemoteFs::editLimit + 1, 'a'));
    fs::permissions(remote / "limit.txt", fs::perms::all);
    go(*body, remote.path());

    // Over the limit by one byte: the text, no editor; at the limit the editor opens.
    model.edit(*entry(*model.list, "over.txt"));
    EXPECT_EQ(model.list->status.get(), FilesPanelModel::tooBig);
    EXPECT_FALSE(model.list->statusIsError.get());
    model.edit(*entry(*model.list, "limit.txt"));
    ASSERT_TRUE(waitFor([] { return !EditorWindowController::open().empty(); }, 30s));
    const auto editor = EditorWindowController::open().back();
    EXPECT_EQ(editor->title(), "db:" + (remote / "limit.txt").string());
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    QTest::keyClicks(editor->textView(), "b");
    editor->saveClicked();
    ASSERT_TRUE(waitFor([&] { return !editor->saving(); }, 30s));
    EXPECT_EQ(bytesOf(remote / "limit.txt").substr(0, 2), "ba");
    const auto entries = app->workspace.get()->auditEntries();
    const auto edited = std::find_if(entries.begin(), entries.end(), [](const auto& each) { return each.event == "files.edit"; });
    ASSERT_NE(edited, entries.end());
    EXPECT_EQ(edited->kind, "files");
    EXPECT_EQ(edited->target, "db");

    // Download with nothing selected.
    press(*body, "Download selected");
    EXPECT_EQ(model.list->status.get(), FilesPanelModel::nothingSelected);

    // Stopping a copy: "Stop copying" is pressed while the copy waits on the question.
    writeBytes(local / "big.bin", randomBytes(32 * 1024 * 1024));
    writeBytes(remote / "big.bin", "old");
    fs::permissions(remote / "big.bin", fs::perms::all);
    Prompts::setPresenter(conflicts);
    std::vector<std::string> duringCopy;
    conflicts->answer = [&](const Alert&) {
        duringCopy = files->copiesInProgress();
        auto* stop = body->tool("Stop copying");
        EXPECT_FALSE(stop->isHidden());
        EXPECT_EQ(stop->tintColor(), Theme::danger());
        QTest::mouseClick(stop, Qt::LeftButton);
        return 0;
    };
    model.upload({(local / "big.bin").string()});
    model.upload({(local / "big.bin").string()});   // a second one while one runs: ignored
    ASSERT_TRUE(idle(model));
    EXPECT_EQ(conflicts->asked.size(), 1u);
    EXPECT_EQ(duringCopy, (std::vector<std::string>{"Files: db"}));
    EXPECT_EQ(model.list->status.get(), FilesPanelModel::cancelled);
    EXPECT_FALSE(model.list->statusIsError.get());
    EXPECT_TRUE(files->copiesInProgress().empty());
    EXPECT_TRUE(body->tool("Stop copying")->isHidden());

    // A copy into a folder that went away stops with the reason and lists nothing again.
    fs::create_directory(remote / "sub");
    fs::permissions(remote / "sub", fs::perms::all);
    go(*body, (remote / "sub").string());
    fs::remove(remote / "sub");
    const auto loads = model.list->loadCount;
    model.upload({(local / "big.bin").string()});
    ASSERT_TRUE(idle(model));
    EXPECT_TRUE(model.list->status->starts_with("The copy stopped: ")) << model.list->status.get();
    EXPECT_TRUE(model.list->statusIsError.get());
    EXPECT_EQ(model.list->loadCount, loads);
}

TEST_F(FilesPanels, ADraggedRemoteFileIsCopiedOnlyWhenAskedAndRemovedAtSignOut)
{
    signIn();
    const auto files = app->files();
    const auto client = sshClient("web-2");
    files->openWindow(client);
    auto& model = *files->window(client.id)->model();
    ASSERT_TRUE(waitFor([&] { return model.list->fs.get() && !model.list->loading.get(); }, 30s));
    SharedFolder remote;
    writeBytes(remote / "empty", "");
    writeBytes(remote / "report.csv", "a,b\n1,2\n");
    go(*files->window(client.id)->findChild<FilesPanelBody*>(), remote.path());

    const auto empty = model.dragItem(*entry(*model.list, "empty"));
    EXPECT_FALSE(empty.localPath);
    ASSERT_TRUE(empty.fetch);
    std::vector<int64_t> reported;
    const auto path = empty.fetch([&](int64_t done) { reported.push_back(done); }, {});
    EXPECT_EQ(bytesOf(path), "");
    const auto folder = fs::path(path).parent_path();
    EXPECT_EQ(folder.parent_path(), platform::Paths::privateTemp());
    EXPECT_TRUE(folder.filename().string().starts_with("ostrel-drag-"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto done : reported)
        EXPECT_LE(done, 1) << "a file of no bytes counts as one unit";

    const auto csv = model.dragItem(*entry(*model.list, "report.csv")).fetch([](int64_t) {}, {});
    EXPECT_EQ(bytesOf(csv), "a,b\n1,2\n");
    EXPECT_NE(fs::path(csv).parent_path(), folder) << "a fresh folder for each drag";

    platform::CancelSource stop;
    stop.cancel();
    EXPECT_THROW(model.dragItem(*entry(*model.list, "report.csv")).fetch([](int64_t) {}, stop.token()), CancelledError);

    app->signOut();
    ASSERT_TRUE(waitFor([&] { return !fs::exists(folder) && !fs::exists(fs::path(csv).parent_path()); }));
}

// A server's file name that is not UTF-8 is listed readable, but the copy a drag makes is
// written under the server's own bytes: the drop is handed that path, not the readable one.
TEST_F(FilesPanels, ADraggedFileWhoseNameIsNotUtf8GivesTheDropThePathItWasWrittenTo)
{
    signIn();
    const auto files = app->files();
    const auto client = sshClient("web-3");
    files->openWindow(client);
    auto* body = files->window(client.id)->findChild<FilesPanelBody*>();
    ASSERT_TRUE(body);
    auto& model = *body->model();
    ASSERT_TRUE(waitFor([&] { return model.list->fs.get() && !model.list->loading.get(); }, 30s));
    SharedFolder remote;
    const std::string name = "r\xE9sum\xE9.txt";   // Latin-1, as an older server writes it
    writeBytes(remote / name, "cv");
    go(*body, remote.path());
    const auto* listed = entry(*model.list, "r\uFFFDsum\uFFFD.txt");
    ASSERT_TRUE(listed);
    std::unique_ptr<QMimeData> carried(body->list()->table()->dragData(*listed));
    const auto urls = carried->urls();
    ASSERT_EQ(urls.size(), 1);
    const std::string path = QByteArray::fromPercentEncoding(urls.front().path(QUrl::FullyEncoded).toLatin1()).toStdString();
    EXPECT_EQ(fs::path(path).filename().string(), name);
    EXPECT_EQ(bytesOf(path), "cv");
    EXPECT_TRUE(carried->data(QStringLiteral("text/uri-list")).contains("r%E9sum%E9.txt"))
        << carried->data(QStringLiteral("text/uri-list")).toStdString();
}

TEST(FilesPanelSignIn, BeforeSignInThePanelOnlyAsksToSignIn)
{
    qtApp();
    auto tab = SessionTab::create("local", std::nullopt, std::nullopt, std::nullopt, nullptr);
    FilesPanelView view(tab, nullptr);
    EXPECT_FALSE(view.body());
    const auto labels = view.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front()->text(), FilesPanelView::signInHint);
}

} // namespace
} // namespace ostrel::app::test
