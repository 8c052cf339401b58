#include "ViewTestSupport.h"

#include "OstrelPlatform/MainQueue.h"

#include <QDir>
#include <QTimer>

namespace ostrel::terminal::test {

QApplication& qtApp()
{
    static int argc = 1;
    static char name[] = "OstrelTerminalView_tests";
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

uint32_t pixel(const QImage& image, int x, int y)
{
    return image.pixel(x, y);
}

int countColour(const QImage& image, const QRect& area, uint32_t colour)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) == colour)
                ++count;
    return count;
}

void keepPicture(const QImage& image, const std::string& name)
{
    const QString folder = QStringLiteral(OSTREL_TEST_ARTIFACTS);
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + QString::fromStdString(name));
}

} // namespace ostrel::terminal::test
