#pragma once
// Alerts shown on the real Qt dialog, for tests that need its own behaviour (a progress alert
// that goes by itself when the work ends, a Cancel that stops the work).

#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Prompts.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace ostrel::app::test {

inline AlertAnswer onTheDialog(const Alert& alert, const std::shared_ptr<AlertEnding>& ending)
{
    return qtAlertPresenter()->run(alert, ending);
}

// The real dialog, with its Cancel clicked as soon as it shows.
inline AlertAnswer cancelOnTheDialog(const Alert& alert, const std::shared_ptr<AlertEnding>& ending)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&poll] {
        auto* dialog = dynamic_cast<AlertDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "Cancel") {
                poll.stop();
                button->click();
            }
    });
    poll.start(5);
    return onTheDialog(alert, ending);
}

} // namespace ostrel::app::test
