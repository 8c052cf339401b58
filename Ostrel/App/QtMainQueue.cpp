#include "Ostrel/App/QtMainQueue.h"

#include "OstrelTerminalView/QtMainQueue.h"

#include <QCoreApplication>

namespace ostrel::app {

bool installQtMainQueue()
{
    auto* application = QCoreApplication::instance();
    return application && terminal::QtMainQueue::install(*application);
}

} // namespace ostrel::app
