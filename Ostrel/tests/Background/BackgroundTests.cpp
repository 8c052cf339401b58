#include "FakeTabs.h"
#include "QtApp.h"

#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/App/StartupProblem.h"
#include "Ostrel/App/ProcessEntry.h"
#include "OstrelAppCore/Launch/InstanceLock.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <future>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using namespace std::chrono_literals;

namespace {

class TrayMode : public testing::Test {
protected:
    TrayMode()
    {
        qtApp();
        BackgroundController::setTrayAvailable([this] { return trayShown; });
        SettingsCenter::setChecker([](const core::AppVersion&) { return std::nullopt; });
        settings().setTrayHintDone(false);
        settings().setCloseKeepsRunning(true);
        window.setObjectName("main-window");
    }
    ~TrayMode() override
    {
        controller.stop();
        BackgroundController::setTrayAvailable(nullptr);
        SettingsCenter::setChecker(nullptr);
    }
    static core::AppSettings& settings() { return SettingsFeature::settings({}); }
    // A signed-in root state with an open workspace, as the tray counts it.
    // The demo's session with a sign-in to return to, as a signed-in period has.
    std::shared_ptr<AppState> signedInApp()
    {
        AppParts parts = AppParts::standard();
        parts.makeSignIn = [](AppState&, std::function<void()>) { return std::make_shared<SignInFlow>(); };
        auto app = AppState::make({"--demo"}, parts);
        EXPECT_TRUE(app->workspace.get());
        return app;
    }
    bool trayShown = true;
    bool qtFirst = (qtApp(), true);   // the application exists before any widget
    QWidget window;
    BackgroundController controller;
    std::shared_ptr<FakeTabs> tabs = std::make_shared<FakeTabs>();
};

} // namespace

TEST_F(TrayMode, ClosingWhileSignedInHidesAndHintsOnce)
{
    const auto app = signedInApp();
    controller.start(app, tabs, false);
    window.show();
    controller.adopt();
    EXPECT_EQ(controller.mainWindow(), &window);

    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(controller.hiddenToMenuBar);
    EXPECT_TRUE(settings().trayHintDone());   // offered once, stored at once

    controller.open();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(controller.hiddenToMenuBar);
    window.close();   // hidden again, without a second hint
    EXPECT_TRUE(controller.hiddenToMenuBar);
}

TEST_F(TrayMode, TheCloseRuleTable)
{
    struct Case {
        const char* name;
        bool tray, keepRunning, signedIn, background, quitting;
        bool hides;
    };
    const Case cases[] = {
        {"signed in, keep running", true, true, true, false, false, true},
        {"signed in, setting off", true, false, true, false, false, false},
        {"no tray icon", false, true, true, false, false, false},
        {"quitting", true, true, true, false, true, false},
        {"signed out after a plain start", true, true, false, false, false, false},
        {"signed out after a background start", true, true, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundController tray;
        trayShown = c.tray;
        settings().setCloseKeepsRunning(c.keepRunning);
        const auto app = c.signedIn ? signedInApp() : AppState::make({"--demo"});
        if (!c.signedIn)
            app->signedIn.set(false);
        tray.start(app, tabs, c.background);
        tray.quitting = c.quitting;
        QWidget main;
        main.setObjectName("main");
        EXPECT_EQ(tray.hide(main), c.hides);
        tray.stop();
    }
}

// Without a tray the close of the last window is a quit, and asks what Ctrl+Q asks (about a
// running tunnel, say) rather than ending it unasked; Ctrl+Q quits from any window, the main
// one closed.
TEST_F(TrayMode, WithoutATrayTheLastCloseAsksAsQuitDoesAndCtrlQWorksInEveryWindow)
{
    trayShown = false;
    const auto app = signedInApp();
    controller.start(app, tabs, false);
    int asked = 0;
    controller.requestQuit = [&] { ++asked; };
    window.show();
    controller.adopt();
    QWidget popOut;
    popOut.show();
    const auto settle = [] { waitFor([] { return false; }, std::chrono::milliseconds(50)); };

    window.close();   // another window stays: it just closes
    settle();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(asked, 0);

    QTest::keyClick(&popOut, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(asked, 1);

    popOut.close();   // the last one: the quit is asked for, and the window stays until it closes it
    settle();
    EXPECT_TRUE(popOut.isVisible());
    EXPECT_EQ(asked, 2);

    window.show();
    popOut.hide();
    window.close();   // the main window as the last one, the same
    settle();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(asked, 3);

    controller.quitting = true;   // once quitting, every window closes when told
    window.close();
    settle();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(asked, 3);
}

// Every way the last window of the person's can close, inside the running event loop, with and
// without a tray: the close that would end the application asks what Ctrl+Q asks (the window
// stays until the quit closes it), and with the main window hidden in the tray the last other
// window just closes, and the application keeps running there.
TEST_F(TrayMode, TheLastWindowsCloseAsksOrKeepsRunningInTheTrayOnAScreen)
{
    struct Case {
        const char* name;
        bool tray, keepRunning;
        bool mainFirst;   // the main window is closed first, a pop-out staying
        bool lastIsMain;  // else a pop-out (or Files or editor window) is the last one
        int asked;
        bool lastStays, quits;
    };
    const Case cases[] = {
        {"tray, main hidden there, last pop-out", true, true, true, false, 0, false, false},
        {"tray, keep running off, main closed, last pop-out", true, false, true, false, 1, true, false},
        {"tray, keep running off, main alone", true, false, false, true, 1, true, false},
        {"no tray, main closed, last pop-out", false, true, true, false, 1, true, false},
        {"no tray, main alone", false, true, false, true, 1, true, false},
    };
    // The quits Qt would make end the event loop; counted and held back here, so a case
    // that quits unasked is seen and the next case still runs.
    struct QuitSpy : QObject {
        int quits = 0;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (watched == qApp && event->type() == QEvent::Quit) {
                ++quits;
                return true;
            }
            return false;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trayShown = c.tray;
        settings().setCloseKeepsRunning(c.keepRunning);
        const auto app = signedInApp();
        BackgroundController tray;
        tray.start(app, tabs, false);
        int asked = 0;
        tray.requestQuit = [&] { ++asked; };
        QWidget main;
        main.setObjectName("main");
        main.show();
        tray.adopt();
        QWidget popOut;
        if (!c.lastIsMain)
            popOut.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
        QuitSpy spy;
        qApp->installEventFilter(&spy);
        QWidget* last = c.lastIsMain ? &main : &popOut;
        bool lastVisible = false;
        // Each step posted after the one before, so what a close posts (a quit, the question)
        // is delivered before the next step looks.
        QObject steps;
        QTimer::singleShot(0, &steps, [&] {
            if (c.mainFirst)
                main.close();
            QTimer::singleShot(0, &steps, [&] {
                last->close();
                QTimer::singleShot(0, &steps, [&] {
                    QTimer::singleShot(0, &steps, [&] {
                        lastVisible = last->isVisible();
                        QCoreApplication::exit(0);
                    });
                });
            });
        });
        QCoreApplication::exec();
        qApp->removeEventFilter(&spy);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(lastVisible, c.lastStays);
        EXPECT_EQ(spy.quits > 0, c.quits) << spy.quits;
        tray.stop();
    }
}

// With a tray, the main window closed (keeping running is off) and a pop-out open: "Lock" from
// the tray closes the pop-out with the tabs, and the application stays locked in the tray, as
// after any lock from there, rather than asking to quit or quitting.
TEST_F(TrayMode, ALockFromTheTrayWithOnlyAPopOutOpenKeepsRunningThereOnAScreen)
{
    struct ClosingTabs : FakeTabs {
        QWidget* window = nullptr;
        void closeAll() override
        {
            FakeTabs::closeAll();
            if (window)
                window->close();
        }
    };
    settings().setCloseKeepsRunning(false);
    const auto app = signedInApp();
    const auto model = std::make_shared<ClosingTabs>();
    app->tabs = model;
    controller.openMainWindow = [this] { window.show(); };   // as the windowed start sets it
    controller.start(app, model, false);
    int asked = 0;
    controller.requestQuit = [&] { ++asked; };
    window.setObjectName("main");
    window.show();
    controller.adopt();
    QWidget popOut;
    popOut.show();
    model->window = &popOut;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popOut));
    struct QuitSpy : QObject {
        int quits = 0;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (watched == qApp && event->type() == QEvent::Quit) {
                ++quits;
                return true;
            }
            return false;
        }
    } spy;
    qApp->installEventFilter(&spy);
    QObject steps;
    QTimer::singleShot(0, &steps, [&] {
        window.close();   // really closes: the pop-out stays
        QTimer::singleShot(0, &steps, [&] {
            controller.lockRequest();
            QTimer::singleShot(0, &steps, [&] { QTimer::singleShot(0, &steps, [] { QCoreApplication::exit(0); }); });
        });
    });
    QCoreApplication::exec();
    qApp->removeEventFilter(&spy);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(popOut.isVisible());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(spy.quits, 0);
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    controller.open();   // the tray's "Open Ostrel": the window comes back, for the sign-in
    EXPECT_TRUE(window.isVisible());
}

// Without a tray, the main window closed while a pop-out stays: a new start (which finds the
// running copy's lock and hands over to it) brings the main window back, and the pop-out stays.
TEST_F(TrayMode, WithoutATrayANewStartBringsBackTheClosedMainWindowOnAScreen)
{
    trayShown = false;
    const auto app = signedInApp();
    int asked = 0;
    controller.requestQuit = [&] { ++asked; };
    controller.openMainWindow = [this] {   // as the windowed start sets it
        window.show();
        window.raise();
        window.activateWindow();
    };
    controller.start(app, tabs, false);
    window.show();
    controller.adopt();
    QWidget popOut;
    popOut.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&popOut));
    window.close();
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));

    // This process is the running copy: it holds the lock a new start finds.
    auto lock = core::InstanceLock::tryAcquire(core::InstanceLock::defaultPath(std::string("app.ostrel.Ostrel")));
    ASSERT_TRUE(lock);
    std::string errors;
    ModeConsole console{[](size_t) -> std::optional<std::string> { return std::string(); }, [](std::string_view) {},
                        [&](std::string_view text) { errors += text; }};
    auto second = std::async(std::launch::async, [&] { return ProcessEntry::decide({"ostrel"}, console); });
    ASSERT_TRUE(waitFor([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30s));
    const auto decision = second.get();
    lock->release();
    EXPECT_EQ(decision.exitStatus, 0) << errors;
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(popOut.isVisible());
    EXPECT_EQ(asked, 0);
    controller.adopt();
    EXPECT_EQ(controller.mainWindow(), &window);
}

TEST_F(TrayMode, ABackgroundStartHidesTheWindowWithoutAHint)
{
    const auto app = signedInApp();
    controller.start(app, tabs, true);
    window.show();
    controller.adopt();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(controller.hiddenToMenuBar);
    EXPECT_FALSE(settings().trayHintDone());
    controller.open();
    EXPECT_TRUE(window.isVisible());
}

TEST_F(TrayMode, MenuTooltipAndLock)
{
    const auto app = signedInApp();
    controller.start(app, tabs, false);
    controller.rebuildMenu();
    std::vector<std::string> titles;
    for (QAction* action : controller.menu()->actions())
        titles.push_back(action->text().toStdString());
    ASSERT_GE(titles.size(), 8u);
    EXPECT_EQ(titles[0], "Open Ostrel");
    EXPECT_EQ(titles[2], "Signed in: 0 AI sessions, 0 tunnels");
    EXPECT_EQ(titles[3], "AI tools: on");
    EXPECT_EQ(titles[4], "Lock / Sign out");
    EXPECT_EQ(titles.back(), "Quit Ostrel");
    EXPECT_EQ(controller.trayIcon()->toolTip().toStdString(), "Ostrel\nSigned in: 0 AI sessions, 0 tunnels");

    // No open work: locks at once, without a question.
    controller.lockRequest();
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    controller.refreshTooltip();
    EXPECT_EQ(controller.trayIcon()->toolTip().toStdString(), "Ostrel\nLocked: click to sign in");
    // After a lock from the tray, closing the sign-in window keeps the application running.
    QWidget signInWindow;
    EXPECT_TRUE(controller.hide(signInWindow));
}

TEST(StartupProblemView, ShowsTheProblemOrStarting)
{
    qtApp();
    StartupProblem view("");
    EXPECT_EQ(view.shownText(), "Starting…");
    view.setMessage("Ostrel couldn't read its settings file (supabase.json): There is no such file.");
    EXPECT_EQ(view.shownText().toStdString(),
              "Ostrel couldn't read its settings file (supabase.json): There is no such file.");
}
