#pragma once
// Hands MainQueue's work to the Qt event loop, so what a worker posts (or waits for with
// MainQueue::call) runs on the thread of the QCoreApplication between its events. The
// application installs it once its QCoreApplication exists; when that object goes away the
// poster is removed again and later posts wait in MainQueue's own queue.

class QCoreApplication;

namespace ostrel::terminal {

namespace QtMainQueue {
    // Makes the application's thread MainQueue's main thread and posts to its event loop.
    // Work already waiting in the queue moves over to the event loop. Installing again for the
    // same application changes nothing. True when this call installed it.
    bool install(QCoreApplication& application);
    // Back to the drainable queue (also done when the application is destroyed).
    void uninstall();
} // namespace QtMainQueue

} // namespace ostrel::terminal
