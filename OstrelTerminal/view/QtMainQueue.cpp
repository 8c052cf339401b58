#include "OstrelTerminalView/QtMainQueue.h"

#include "OstrelPlatform/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>
#include <mutex>

namespace ostrel::terminal {

namespace {

// The target of the posts, guarded so a worker never posts to an application that is being
// destroyed: removal takes the lock, and so does every post.
struct Target {
    std::mutex mutex;
    QCoreApplication* application = nullptr;
};

Target& target()
{
    static Target* t = new Target;   // outlives static destructors that may still post
    return *t;
}

void removeOnShutdown()
{
    QtMainQueue::uninstall();
}

} // namespace

bool QtMainQueue::install(QCoreApplication& application)
{
    {
        std::lock_guard lock(target().mutex);
        if (target().application == &application)
            return false;               // already serving this application
        target().application = &application;
    }
    platform::MainQueue::adoptCurrentThread();
    // Runs at the start of the application's destruction, while its thread still owns it.
    qAddPostRoutine(removeOnShutdown);
    platform::MainQueue::setPoster([](std::function<void()> task) {
        auto& t = target();
        std::unique_lock lock(t.mutex);
        if (!t.application) {
            lock.unlock();
            // Uninstalled meanwhile: the poster is gone, so this lands in the drainable queue.
            platform::MainQueue::post(std::move(task));
            return;
        }
        QMetaObject::invokeMethod(t.application, std::move(task), Qt::QueuedConnection);
    });
    return true;
}

void QtMainQueue::uninstall()
{
    // Poster first: a post that still holds the old poster finds no target and re-posts.
    platform::MainQueue::setPoster({});
    std::lock_guard lock(target().mutex);
    target().application = nullptr;
}

} // namespace ostrel::terminal
