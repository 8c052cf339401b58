#include "Ostrel/views/QtMainQueue.h"

#include "OstrelPlatform/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

namespace ostrel::app {

void installQtMainQueue()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    platform::MainQueue::setPoster([](std::function<void()> task) {
        // Queued to the application object, which lives on the main thread.
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    });
}

} // namespace ostrel::app
