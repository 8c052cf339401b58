#pragma once
// Hands the main queue to Qt's event loop: from then on work posted with MainQueue::post runs
// in the Qt main thread's event loop, modal dialogs' loops included.

namespace ostrel::app {

// Needs the QApplication to exist. Calling it again changes nothing. True when this call
// installed it.
bool installQtMainQueue();

} // namespace ostrel::app
