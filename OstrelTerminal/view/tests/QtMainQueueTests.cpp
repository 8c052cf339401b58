#include "OstrelTerminalView/QtMainQueue.h"

#include "OstrelPlatform/MainQueue.h"

#include "ViewTestSupport.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace ostrel;
using ostrel::platform::MainQueue;

namespace {

struct Installed {
    Installed() { terminal::QtMainQueue::install(terminal::test::qtApp()); }
    ~Installed() { terminal::QtMainQueue::uninstall(); }
};

} // namespace

TEST(QtMainQueue, WorkerCallRunsOnTheQtThreadInsideItsEventLoop)
{
    Installed poster;
    const auto qtThread = std::this_thread::get_id();
    std::thread::id ranOn;
    bool insideLoop = false;
    int answer = 0;
    QEventLoop loop;
    std::thread worker([&] {
        // Blocks the worker until the Qt thread has run the question.
        answer = MainQueue::call([&] {
            ranOn = std::this_thread::get_id();
            insideLoop = loop.isRunning();
            return 42;
        });
        MainQueue::post([&] { loop.quit(); });
    });
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });   // a deadline, not a wait
    const int status = loop.exec();
    worker.join();
    EXPECT_EQ(status, 0) << "the posted work never reached the event loop";
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(ranOn, qtThread);
    EXPECT_TRUE(insideLoop);
    EXPECT_EQ(MainQueue::drain(), 0) << "nothing should wait in the drainable queue";
}

TEST(QtMainQueue, CallRethrowsAndWaitingWorkMovesOverOnInstall)
{
    // Posted before the poster exists: it must run once the event loop takes over.
    bool early = false;
    MainQueue::post([&] { early = true; });
    Installed poster;
    std::atomic<bool> threw{false};
    std::thread worker([&] {
        try {
            MainQueue::call([]() -> int { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "refused";
        }
    });
    // Only Qt events here, no draining: the work must arrive through the event loop.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (early && threw)
            loop.quit();
    });
    check.start(2);
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
    EXPECT_EQ(loop.exec(), 0);
    worker.join();
    EXPECT_TRUE(early);
    EXPECT_TRUE(threw);
}

TEST(QtMainQueue, UninstallReturnsToTheDrainableQueue)
{
    {
        Installed poster;
    }
    bool ran = false;
    MainQueue::post([&] { ran = true; });
    EXPECT_EQ(MainQueue::drain(), 1);
    EXPECT_TRUE(ran);
}
