// The application as a Linux desktop program, through its real window: shortcuts that work at
// any time and never reach the shell, the clipboard keys, pop-out windows taking their own
// tab's commands, the sidebar switch, and a demo that signs out into a new demo period.

#include "ComposedApp.h"

#include "Ostrel/UI/FilePanels.h"

#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/App/ShellFeatures.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "OstrelAppCore/Reports/ErrorReports.h"
#include "Ostrel/UI/Buttons.h"

#include "testsupport/TempHome.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <cstdlib>
#include <set>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

class DesktopProgram : public ComposedApp {
protected:
    // The demo's window, active, with the terminal area in front.
    void startActive()
    {
        startDemo();
        QApplication::setActiveWindow(windowed.window);
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == windowed.window; }));
        app->page.set(std::nullopt);
    }

    // A new local tab by its shortcut, connected, with what it sends to its shell recorded.
    std::shared_ptr<SessionTab> newTab(std::string& sent)
    {
        const size_t before = windowed.model->tabs->size();
        press(windowed.window, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier);
        if (!waitFor([&] { return windowed.model->tabs->size() == before + 1; }))
            return nullptr;
        auto tab = windowed.model->current();
        tab->typed.push_back([&sent](const std::string& text) { sent += text; });
        settled(tab);
        return tab;
    }

    static terminal::TerminalView* view(const std::shared_ptr<SessionTab>& tab)
    {
        return dynamic_cast<TabTerminalView&>(tab->view()).widget();
    }

    static void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers)
    {
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
        waitFor([] { return false; }, 0ms);   // the queued reactions run
    }
};

} // namespace

// Each of these did nothing until its menu had been opened once, or went to the shell.
TEST_F(DesktopProgram, ShortcutsWorkFromTheTerminalAndNeverReachTheShell)
{
    startActive();
    std::string sent;
    auto first = newTab(sent);
    ASSERT_TRUE(first);
    auto* terminal = view(first);
    ASSERT_TRUE(waitFor([&] { return terminal->hasFocus(); }));

    press(terminal, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);        // Split Right
    ASSERT_EQ(first->splits->size(), 1u);
    press(terminal, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);        // closes the focused pane
    EXPECT_TRUE(first->splits->empty());
    EXPECT_EQ(windowed.model->tabs->size(), 1u);

    auto second = newTab(sent);
    ASSERT_TRUE(second);
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::shared_ptr<SessionTab> selected;
    } steps[] = {
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, first},
        {"Ctrl+Shift+]", Qt::Key_BracketRight, Qt::ControlModifier | Qt::ShiftModifier, second},
        {"Ctrl+Shift+[", Qt::Key_BracketLeft, Qt::ControlModifier | Qt::ShiftModifier, first},
        {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, second},
        {"Ctrl+Shift+1", Qt::Key_1, Qt::ControlModifier | Qt::ShiftModifier, first},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        press(view(windowed.model->current()), step.key, step.modifiers);
        EXPECT_EQ(windowed.model->current(), step.selected);
    }

    auto* main = all<MainView>(*windowed.window).front();
    ASSERT_TRUE(main->sidebar()->isVisible());
    press(view(first), Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitFor([&] { return !main->sidebar() || !main->sidebar()->isVisible(); }));
    press(view(first), Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitFor([&] { return main->sidebar() && main->sidebar()->isVisible(); }));

    int quits = 0;
    app->requestQuit = [&] { ++quits; };
    press(view(first), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(sent, "");   // not one of these keys reached a shell
}

TEST_F(DesktopProgram, CopyAndPasteGoThroughTheOnePasteRoad)
{
    startActive();
    std::string sent;
    auto tab = newTab(sent);
    ASSERT_TRUE(tab);
    auto* terminal = view(tab);
    tab->emulator->feed("copied words\r\n");
    terminal->selectAll();
    press(terminal, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NE(QGuiApplication::clipboard()->text().toStdString().find("copied words"), std::string::npos);

    // A paste drops control characters; Shift+Insert pastes too (it used to type "2~").
    QGuiApplication::clipboard()->setText(QStringLiteral("echo one\x1b[31m\ntwo"));
    const bool bracketed = tab->emulator->bracketedPaste();
    const std::string expected =
        bracketed ? std::string("\x1b[200~echo one[31m\rtwo\x1b[201~") : std::string("echo one\x1b[31m\rtwo");
    press(terminal, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(sent, expected);
    sent.clear();
    press(terminal, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(sent, expected);
}

// Ctrl+Shift+W in a pop-out closed a split pane of the main window, without a word.
TEST_F(DesktopProgram, APopOutWindowTakesItsOwnTabsCommands)
{
    startActive();
    std::string sent;
    auto kept = newTab(sent);
    ASSERT_TRUE(kept);
    windowed.model->split(kept);
    ASSERT_EQ(kept->splits->size(), 1u);
    auto popped = newTab(sent);
    ASSERT_TRUE(popped);
    int poppedClosed = 0;
    popped->closed.push_back([&] { ++poppedClosed; });
    windowed.model->popOut(popped);
    ASSERT_EQ(windowed.model->separateWindows(), 1u);
    QWidget* window = view(popped)->window();
    ASSERT_NE(window, windowed.window);
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }));

    QPointer<QWidget> watched(window);
    press(view(popped), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitFor([&] { return watched.isNull() || !watched->isVisible(); }));
    EXPECT_EQ(windowed.model->separateWindows(), 0u);
    EXPECT_EQ(poppedClosed, 1);
    EXPECT_EQ(kept->splits->size(), 1u);   // the main window's tab is as it was
    EXPECT_EQ(windowed.model->tabs->size(), 1u);
}

// Signing out of the demo left the window on "Starting…" for ever.
TEST_F(DesktopProgram, TheDemoSignsOutIntoANewDemoPeriod)
{
    startDemo();
    app->page.set(std::nullopt);
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    int closed = 0;
    windowed.model->current()->closed.push_back([&] { ++closed; });
    const auto before = app->session->profile()->userId;
    RootWindowHost host(app);
    host.signOut();
    ASSERT_TRUE(waitFor([&] {
        return app->signedIn.get() && app->session->profile() && app->session->profile()->userId != before;
    }));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(app->workspace.get()->clients().size(), 3u);
    ASSERT_TRUE(waitFor([&] { return !all<MainView>(*windowed.window).isEmpty(); }));
    EXPECT_TRUE(card("web-01"));
}

// Presses from a real X server: Shift changes the key a press names (Ctrl+Shift+1 arrives as
// Ctrl+Shift+!, Ctrl+Shift+] as Ctrl+Shift+}), which the terminal used to take for the shell.
// And a middle click pastes the primary selection through the same paste road.
TEST_F(DesktopProgram, RealKeysReachTheirCommandsOnAScreen)
{
    qtApp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_TRUE(hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    int helpOpened = 0;
    HelpFeature::setOpener([&](const std::string&) { ++helpOpened; });
    startDemo();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    const std::string window = std::to_string(windowed.window->winId());
    xdotool("windowfocus --sync " + window);
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == windowed.window; }));
    app->page.set(std::nullopt);

    std::string sent;
    const auto record = [&](const std::shared_ptr<SessionTab>& tab) {
        tab->typed.push_back([&sent](const std::string& text) { sent += text; });
    };
    xdotool("key ctrl+shift+t");
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 1; }));
    const auto first = windowed.model->current();
    record(first);
    xdotool("key ctrl+shift+t");
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 2; }));
    const auto second = windowed.model->current();
    record(second);
    ASSERT_TRUE(waitFor([&] { return view(second)->hasFocus(); }));

    const struct {
        const char* keys;
        std::shared_ptr<SessionTab> selected;
    } steps[] = {
        {"ctrl+shift+1", first},
        {"ctrl+Tab", second},
        {"ctrl+shift+bracketleft", first},
        {"ctrl+shift+bracketright", second},
        {"ctrl+shift+Tab", first},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.keys);
        xdotool(std::string("key ") + step.keys);
        EXPECT_TRUE(waitFor([&] { return windowed.model->current() == step.selected; }));
    }
    xdotool("key ctrl+shift+question");
    EXPECT_TRUE(waitFor([&] { return helpOpened == 1; }));
    EXPECT_EQ(sent, "");

    // The primary selection, owned here, pasted by a middle click on the terminal.
    QGuiApplication::clipboard()->setText(QStringLiteral("from the selection"), QClipboard::Selection);
    auto* terminal = view(first);
    const QPoint middle = terminal->mapTo(windowed.window, terminal->rect().center());
    xdotool("mousemove --window " + window + " " + std::to_string(middle.x()) + " " + std::to_string(middle.y())
            + " click 2");
    EXPECT_TRUE(waitFor([&] { return sent.find("from the selection") != std::string::npos; })) << sent;
    HelpFeature::setOpener(nullptr);
}

// The demo's People page said "Not signed in." over "Loading…" for ever: it has no account
// server to read people from, and says so.
TEST_F(DesktopProgram, TheDemosPeoplePageSaysWhyNobodyIsListed)
{
    startDemo();
    app->page.set(Page::People);
    QStringList shown;
    ASSERT_TRUE(waitFor([&] {
        shown.clear();
        for (auto* frame : all<PageFrame>(*windowed.window))
            for (auto* label : frame->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty())
                    shown << label->text();
        return shown.contains(QStringLiteral("People"));
    }));
    EXPECT_TRUE(shown.join("\n").contains("The demo has no account server")) << shown.join(" | ").toStdString();
    EXPECT_FALSE(shown.join("\n").contains(QString::fromUtf8("Loading\u2026")));
    EXPECT_FALSE(shown.join("\n").contains("Not signed in"));
}

// At the smallest window the home page's header buttons were cut, and the sidebar's search
// label read "Search or as...".
TEST_F(DesktopProgram, NothingIsCutAtTheSmallestWindow)
{
    startDemo();
    windowed.window->resize(1, 1);
    ASSERT_TRUE(card("web-01"));
    waitFor([] { return false; }, 0ms);
    EXPECT_GE(windowed.window->width(), AppWindow::MinimumWidth);
    EXPECT_GE(windowed.window->height(), AppWindow::MinimumHeight);
    auto* frame = all<PageFrame>(*windowed.window).front();
    int buttons = 0;
    for (auto* button : frame->header()->findChildren<StyledButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        ++buttons;
        EXPECT_GE(button->width(), button->sizeHint().width());
        const QRect shown(button->mapTo(windowed.window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(windowed.window->rect().contains(shown));
    }
    EXPECT_GE(buttons, 4);   // Transfer files, the home actions, New client
    QStringList labels;
    for (auto* label : all<Sidebar>(*windowed.window).front()->findChildren<QLabel*>())
        labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Search or ask anything\u2026")));
}

namespace {

std::set<std::string> treeOf(const fs::path& root)
{
    std::set<std::string> out;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

} // namespace

// The demo left a settings folder in /tmp on every run and wrote "Documents/Ostrel Sessions"
// into the real home: every file of the run now stays in its own folder, which goes with it.
TEST_F(DesktopProgram, TheDemoKeepsEveryFileInItsOwnFolderAndLeavesNone)
{
    testsupport::TempDir temporary("ostrel-tmpdir");
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> savedTemp = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    const fs::path home = platform::Paths::home();
    const auto homeBefore = treeOf(home);

    startDemo();
    const fs::path folder = *app->demoFolder();
    EXPECT_EQ(folder.parent_path(), temporary.path());
    app->page.set(std::nullopt);
    windowed.model->newLocalTab(std::nullopt, AsAdministrator::No);
    const auto tab = windowed.model->current();
    const auto log = tab->toggleLog();
    ASSERT_TRUE(log);
    EXPECT_EQ(fs::path(*log).string().rfind((folder / "Documents" / "Ostrel Sessions").string(), 0), 0u) << *log;
    EXPECT_EQ(core::ErrorReports::logPath().string().rfind(folder.string(), 0), 0u);
    SettingsFeature::settings(app->arguments()).setTrayHintDone(true);
    // Qt's own file dialog writes its history (the person's folders) when it closes; it left
    // QtProject.conf in the real configuration folder.
    QTimer::singleShot(0, [] {
        if (auto* open = QApplication::activeModalWidget())
            open->close();
    });
    FilePanels::OpenRequest request;
    request.title = "Choose a file";
    request.showHidden = true;
    FilePanels::open(request);

    windowed.model->closeAll();
    delete windowed.window;
    windowed = {};
    app.reset();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(treeOf(temporary.path()).empty());
    EXPECT_EQ(treeOf(home), homeBefore);
    if (savedTemp)
        ::setenv("TMPDIR", savedTemp->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
