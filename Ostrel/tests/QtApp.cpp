#include "QtApp.h"

#include "OstrelPlatform/MainQueue.h"

#include <QTimer>

#include <cstdlib>
#include <string_view>

namespace ostrel::app::test {

QApplication& qtApp()
{
    // A screen test started where there is no X server draws offscreen, and so skips, instead
    // of ending the process in Qt's abort.
    if (const char* platform = std::getenv("QT_QPA_PLATFORM");
        platform && std::string_view(platform) == "xcb" && !std::getenv("DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "Ostrel_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);   // lives to the process's end
    return *app;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    qtApp();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the wait now and then, for conditions that change without a Qt event.
    QTimer tick;
    tick.start(5);
    for (;;) {
        platform::MainQueue::drain();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

testsupport::Waited waitWhileMoving(const std::function<bool()>& done, const std::function<uint64_t()>& progress,
                                    std::chrono::milliseconds still, std::chrono::milliseconds limit)
{
    return testsupport::waitWhileMoving(
        [](const std::function<bool()>& until, std::chrono::milliseconds bound) { return waitFor(until, bound); },
        done, progress, still, limit);
}

} // namespace ostrel::app::test
