#include "Ostrel/App/QtMainQueue.h"

#include "OstrelTerminalView/QtMainQueue.h"

#include <QCoreApplication>

namespace ostrel::app {

void installQtMainQueue()
{
    if (auto* application = QCoreApplication::instance())
        terminal::QtMainQueue::install(*application);
}

} // namespace ostrel::app
