// The text editor window over files of this computer and of the sshd fixture (SFTP and the
// SCP fallback), its keys sent with QTest, and the unsaved windows through the running demo.

#include "FilesFixture.h"
#include "ComposedApp.h"

#include "Ostrel/App/OstrelApp.h"
#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Files/EditorText.h"
#include "Ostrel/Files/EditorWindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <sys/time.h>

namespace ostrel::app::test {
namespace {

using core::RemoteFs;

TEST(EditorText, KeepsTheLineEndsMostLinesUse)
{
    struct Case {
        const char* name;
        std::string file;
        bool crlf;
        std::string editing;
        std::string written;   // the unedited text written back
    };
    const Case cases[] = {
        {"LF only", "a\nb\n", false, "a\nb\n", "a\nb\n"},
        {"CR LF only", "a\r\nb\r\n", true, "a\nb\n", "a\r\nb\r\n"},
        {"one stray CR LF among LF lines", "a\nb\r\nc\nd\n", false, "a\nb\nc\nd\n", "a\nb\nc\nd\n"},
        {"mostly CR LF", "a\r\nb\nc\r\n", true, "a\nb\nc\n", "a\r\nb\r\nc\r\n"},
        {"as many of each", "a\r\nb\n", false, "a\nb\n", "a\nb\n"},
        {"a lone CR is text", "a\rb\n", false, "a\u240Db\n", "a\rb\n"},
        {"a CR before a CR LF", "a\r\r\nb\r\n", true, "a\u240D\nb\n", "a\r\r\nb\r\n"},
        {"no line end", "abc", false, "abc", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto style = EditorText::styleOf(c.file);
        EXPECT_EQ(style.crlf, c.crlf);
        EXPECT_EQ(EditorText::forEditing(c.file, style), c.editing);
        EXPECT_EQ(EditorText::forWriting(c.editing, style), c.written);
    }
    // A file that holds the mark itself keeps it, and its lone CRs still come back as CRs.
    for (const std::string file : {"a\rb \u240D c\n", "\u240D\uE000\r\u240D\uE000\n"}) {
        const auto marked = EditorText::styleOf(file);
        EXPECT_EQ(marked.mark.find('\r'), std::string::npos);
        EXPECT_EQ(file.find(marked.mark), std::string::npos);
        EXPECT_EQ(EditorText::forWriting(EditorText::forEditing(file, marked), marked), file);
    }
}

class Editor : public FilesTest {
protected:
    ~Editor() override { EditorWindowController::closeAll(); }

    // Opens the file the way the files panel does: read, baseline, then the window.
    std::shared_ptr<EditorWindowController> openEditor(const std::shared_ptr<RemoteFs>& on, const std::string& path,
                                                       bool withBaseline = true)
    {
        const std::string text = on->readText(path);
        auto baseline = withBaseline ? on->stat(path) : std::nullopt;
        auto controller = std::make_shared<EditorWindowController>(
            on->name() + ":" + path, text, on, path, baseline,
            on->canManage() ? std::nullopt : std::optional<std::string>("Read-only: this server has no SFTP."),
            [this] { ++saves; });
        EditorWindowController::open().push_back(controller);
        controller->present();
        return controller;
    }
    static void type(EditorWindowController& editor, const QString& text)
    {
        QTest::keyClicks(editor.textView(), text);
    }
    static bool saved(EditorWindowController& editor)
    {
        return waitFor([&] { return !editor.saving(); }, 30s);
    }
    static QString status(EditorWindowController& editor) { return editor.status()->text(); }

    int saves = 0;
};

TEST_F(Editor, SavesEditsBackWithTheFilesLineEnds)
{
    testsupport::TempDir dir("ostrel-edit");
    writeFile(dir / "crlf.txt", "one\r\ntwo\r\n");
    auto editor = openEditor(RemoteFs::local(), (dir / "crlf.txt").string());
    EXPECT_TRUE(editor->crlf());
    EXPECT_EQ(editor->textView()->toPlainText(), "one\ntwo\n");
    EXPECT_EQ(status(*editor), "Ctrl+S saves to the server.");
    EXPECT_FALSE(editor->dirty());

    editor->textView()->moveCursor(QTextCursor::End);
    type(*editor, "three");
    EXPECT_TRUE(editor->dirty());
    EXPECT_EQ(editor->window()->windowTitle(), QString::fromStdString("\u25CF This computer:" + (dir / "crlf.txt").string()));
    QTest::keyClick(editor->textView(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(saved(*editor));
    EXPECT_EQ(readFile(dir / "crlf.txt"), "one\r\ntwo\r\nthree");
    EXPECT_FALSE(editor->dirty());
    EXPECT_EQ(editor->window()->windowTitle(), QString::fromStdString("This computer:" + (dir / "crlf.txt").string()));
    EXPECT_TRUE(status(*editor).startsWith("Saved ")) << status(*editor).toStdString();
    EXPECT_EQ(saves, 1);
    ASSERT_TRUE(editor->baseline());
    EXPECT_EQ(editor->baseline()->size, 15);

    // A lone CR survives the round trip through the editing area.
    writeFile(dir / "lone.txt", "a\rb\n");
    auto lone = openEditor(RemoteFs::local(), (dir / "lone.txt").string());
    lone->textView()->moveCursor(QTextCursor::End);
    type(*lone, "c");
    lone->saveClicked();
    ASSERT_TRUE(saved(*lone));
    EXPECT_EQ(readFile(dir / "lone.txt"), "a\rb\nc");
}

TEST_F(Editor, AsksBeforeReplacingAFileThatChangedAndKeepsLaterTyping)
{
    testsupport::TempDir dir("ostrel-edit");
    const auto path = dir / "conf";
    writeFile(path, "x=1\n");
    auto editor = openEditor(RemoteFs::local(), path.string());
    type(*editor, "#");
    // Only the modification time changes: same size, same content.
    const timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimes(path.c_str(), later), 0);

    script->decline();
    editor->saveClicked();
    ASSERT_TRUE(saved(*editor));
    ASSERT_EQ(script->shown.size(), 1u);
    EXPECT_EQ(script->shown[0].messageText, "The file changed on This computer");
    EXPECT_EQ(script->shown[0].informativeText,
              path.string() + " was changed there after you opened it. Saving replaces that newer version with yours.");
    EXPECT_EQ(status(*editor), "Not saved: the file changed on the server.");
    EXPECT_EQ(readFile(path), "x=1\n");
    EXPECT_TRUE(editor->dirty());

    // Answered the other way it writes; a second save while one runs is ignored, and what is
    // typed during the save keeps the window marked.
    script->confirm();
    editor->saveClicked();
    editor->saveClicked();
    type(*editor, "!");
    ASSERT_TRUE(saved(*editor));
    EXPECT_EQ(readFile(path), "#x=1\n");
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(editor->dirty());
    EXPECT_EQ(script->shown.size(), 2u);

    // The file gone from the server: the check passes and the file is written again.
    fs::remove(path);
    editor->saveClicked();
    ASSERT_TRUE(saved(*editor));
    EXPECT_EQ(readFile(path), "#!x=1\n");
    EXPECT_FALSE(editor->dirty());
    EXPECT_EQ(script->shown.size(), 2u);
}

TEST_F(Editor, AFailedWriteKeepsTheTextAndTheMark)
{
    testsupport::TempDir dir("ostrel-edit");
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub" / "f", "a\n");
    auto editor = openEditor(RemoteFs::local(), (dir / "sub" / "f").string(), false);
    type(*editor, "b");
    fs::remove_all(dir / "sub");
    editor->saveClicked();
    ASSERT_TRUE(saved(*editor));
    EXPECT_TRUE(status(*editor).startsWith("Not saved: ")) << status(*editor).toStdString();
    EXPECT_TRUE(editor->dirty());
    EXPECT_EQ(editor->textView()->toPlainText(), "ba\n");
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(script->shown.empty()) << "no baseline: no check";
}

TEST_F(Editor, HasItsOwnKeysAndAFindBar)
{
    testsupport::TempDir dir("ostrel-edit");
    writeFile(dir / "f", "cat dog cat dog cat\n");
    auto editor = openEditor(RemoteFs::local(), (dir / "f").string());
    auto* text = editor->textView();

    QTest::keyClick(text, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(editor->findField()->isVisible());
    QTest::keyClicks(editor->findField(), "do");
    EXPECT_EQ(text->textCursor().selectionStart(), 4) << "searches as you type";
    QTest::keyClicks(editor->findField(), "g");
    EXPECT_EQ(text->textCursor().selectedText(), "dog");
    struct Key {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        int start;
    };
    for (const Key& key : {Key{"next", Qt::ControlModifier, 12}, Key{"next wraps", Qt::ControlModifier, 4},
                           Key{"previous", Qt::ControlModifier | Qt::ShiftModifier, 12}}) {
        SCOPED_TRACE(key.name);
        QTest::keyClick(text, Qt::Key_G, key.modifiers);
        EXPECT_EQ(text->textCursor().selectionStart(), key.start);
    }
    // With Alt also held the keys are not the window's.
    EXPECT_FALSE(editor->window()->handleKey(Qt::Key_S, Qt::ControlModifier | Qt::AltModifier));
    EXPECT_FALSE(editor->window()->handleKey(Qt::Key_G, Qt::ControlModifier | Qt::MetaModifier));
    EXPECT_FALSE(editor->dirty());
}

TEST_F(Editor, AsksBeforeClosingUnsavedEditsButNotWhenSigningOut)
{
    testsupport::TempDir dir("ostrel-edit");
    writeFile(dir / "f", "a");
    auto clean = openEditor(RemoteFs::local(), (dir / "f").string());
    QPointer<EditorWindow> cleanWindow = clean->window();
    clean->window()->close();
    EXPECT_TRUE(script->shown.empty());
    ASSERT_TRUE(waitFor([&] { return EditorWindowController::open().empty(); }));
    clean.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(cleanWindow.isNull());

    auto edited = openEditor(RemoteFs::local(), (dir / "f").string());
    type(*edited, "b");
    script->decline();
    edited->window()->close();
    ASSERT_EQ(script->shown.size(), 1u);
    EXPECT_EQ(script->shown[0].messageText, "Unsaved changes");
    EXPECT_TRUE(edited->window()->isVisible());
    EXPECT_EQ(EditorWindowController::unsaved(), (std::vector<std::string>{edited->title()}));

    EditorWindowController::closeAll();
    EXPECT_EQ(script->shown.size(), 1u);
    EXPECT_FALSE(edited->window()->isVisible());
    EXPECT_TRUE(EditorWindowController::open().empty());
    EXPECT_EQ(readFile(dir / "f"), "a");
}

// At quit the event loop turns no more once every editor is closed: nothing posted for it may
// keep an editor, and with it its server's file connection, alive after the close.
TEST_F(Editor, ClosingThemAllLetsEachEditorAndItsFileConnectionGoWithoutTheLoop)
{
    testsupport::TempDir dir("ostrel-remote-edit");
    fs::permissions(dir.path(), fs::perms::all);
    std::weak_ptr<RemoteFs> connection;
    std::weak_ptr<EditorWindowController> closed;
    {
        const auto remote = RemoteFs::open("web-1", connectTo(testsupport::Sshd::shared()));
        remote->writeText((dir / "site.conf").string(), "listen 80\n");
        auto editor = openEditor(remote, (dir / "site.conf").string());
        type(*editor, "edited ");
        connection = remote;
        closed = editor;
    }
    EditorWindowController::closeAll();
    EXPECT_TRUE(closed.expired()) << "the closed editor is kept by work for the loop";
    EXPECT_TRUE(connection.expired()) << "the closed editor's file connection is kept by work for the loop";
}

TEST_F(Editor, SavesOverSftpAndAsksWhenTheServerCopyChanged)
{
    testsupport::TempDir dir("ostrel-remote-edit");
    fs::permissions(dir.path(), fs::perms::all);
    const auto remote = RemoteFs::open("web-1", connectTo(testsupport::Sshd::shared()));
    remote->writeText((dir / "site.conf").string(), "listen 80\n");
    auto editor = openEditor(remote, (dir / "site.conf").string());
    EXPECT_EQ(editor->title(), "web-1:" + (dir / "site.conf").string());
    editor->textView()->moveCursor(QTextCursor::End);
    type(*editor, "root /srv");
    QTest::keyClick(editor->textView(), Qt::Key_Return);
    editor->saveClicked();
    ASSERT_TRUE(saved(*editor));
    EXPECT_EQ(remote->readText((dir / "site.conf").string()), "listen 80\nroot /srv\n");
    EXPECT_TRUE(script->shown.empty());

    // Someone else writes on the server; saving again asks first.
    remote->writeText((dir / "site.conf").string(), "listen 8080\nroot /srv\n");
    type(*editor, "#");
    script->decline();
    editor->saveClicked();
    ASSERT_TRUE(saved(*editor));
    ASSERT_EQ(script->shown.size(), 1u);
    EXPECT_EQ(script->shown[0].messageText, "The file changed on web-1");
    EXPECT_EQ(remote->readText((dir / "site.conf").string()), "listen 8080\nroot /srv\n");
    remote->close();
}

TEST_F(Editor, IsReadOnlyOverTheScpFallback)
{
    testsupport::TempDir dir("ostrel-remote-edit");
    fs::permissions(dir.path(), fs::perms::all);
    writeFile(dir / "motd", "hello\n");
    fs::permissions(dir / "motd", fs::perms::all);
    const auto remote = RemoteFs::open("old-box", connectTo(serverWithoutSftp()));
    ASSERT_TRUE(remote->isFallback());
    // The fallback cannot read text for editing; the window opens read-only with what it has.
    auto editor = std::make_shared<EditorWindowController>("old-box:/motd", "hello\n", remote, (dir / "motd").string(),
                                                           std::nullopt, "Read-only: this server has no SFTP.",
                                                           [this] { ++saves; });
    EditorWindowController::open().push_back(editor);
    editor->present();
    EXPECT_EQ(status(*editor), "Read-only: this server has no SFTP.");
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_TRUE(editor->textView()->isReadOnly());
    QTest::keyClick(editor->textView(), Qt::Key_S, Qt::ControlModifier);
    editor->saveClicked();
    EXPECT_FALSE(editor->saving());
    EXPECT_EQ(status(*editor), "Read-only: this server has no SFTP.");
    EXPECT_EQ(saves, 0);
    remote->close();
}

// Declines every question and keeps what each asked.
class Declines : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        asked.push_back(alert);
        return {1, false, {}};
    }
    std::vector<Alert> asked;
};

class UnsavedEditors : public ComposedApp {};

TEST_F(UnsavedEditors, AreNamedBeforeLockQuitAndSignOut)
{
    startDemo();
    const auto file = platform::Paths::home() / "notes.txt";
    writeFile(file, "draft\n");
    const auto local = RemoteFs::local();
    auto editor = std::make_shared<EditorWindowController>("This computer:" + file.string(), local->readText(file),
                                                           local, file.string(), local->stat(file), std::nullopt,
                                                           [] {});
    EditorWindowController::open().push_back(editor);
    editor->present();
    QTest::keyClicks(editor->textView(), "more ");
    ASSERT_TRUE(editor->dirty());

    auto declines = std::make_shared<Declines>();
    Prompts::setPresenter(declines);
    auto& background = BackgroundFeature::controller();
    background.lockRequest();
    ASSERT_FALSE(OstrelApp::confirmQuit(background));
    RootWindowHost host(app);
    host.signOut();
    ASSERT_EQ(declines->asked.size(), 3u);
    for (const auto& [alert, title] : {std::pair{declines->asked[0], "Lock Ostrel?"},
                                       std::pair{declines->asked[1], "Quit Ostrel?"},
                                       std::pair{declines->asked[2], "Sign out?"}}) {
        SCOPED_TRACE(title);
        EXPECT_EQ(alert.messageText, title);
        EXPECT_NE(alert.informativeText.find("1 file with unsaved changes:\n  \u2022 This computer:" + file.string()),
                  std::string::npos)
            << alert.informativeText;
    }
    waitFor([] { return false; }, 50ms);
    EXPECT_TRUE(app->signedIn.get());
    EXPECT_TRUE(editor->window()->isVisible());

    // Answered yes, signing out closes the editor without another question.
    Prompts::setPresenter(alerts);
    host.signOut();
    ASSERT_TRUE(waitFor([&] { return EditorWindowController::open().empty(); }));
    EXPECT_FALSE(editor->window()->isVisible());
    EXPECT_EQ(alerts->titles(), (std::vector<std::string>{"Sign out?"}));
    EXPECT_EQ(readFile(file), "draft\n");
}

} // namespace
} // namespace ostrel::app::test
