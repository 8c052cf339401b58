#include "Ostrel/App/PostedWork.h"

#include <QCoreApplication>

namespace ostrel::app {

void dropPostedWork()
{
    for (int round = 0; round < 4; ++round)
        QCoreApplication::removePostedEvents(nullptr, 0);
}

} // namespace ostrel::app
