#include "Ostrel/UI/OutsideText.h"

#include <QCoreApplication>
#include <QEvent>

namespace ostrel::app::views {

namespace {

// Qt reads a label's text as markup when it "might be rich text" and the label was left at its
// default (AutoText): an image its markup names is then read from disk as the label lays out
// (a device such as /dev/zero takes all memory, a FIFO never answers). Qt's own labels are all
// left so: tool tips (whatever set them: a widget, an item's tool tip role, a tab), the
// progress, message, input and file dialogs. Every label is polished before it first lays out,
// and a tool tip's label before it is given its text, so this is where each one is made plain.
// A label that means markup says Qt::RichText, which only our own texts do.
class PlainTextGuard final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Polish)
            if (auto* label = qobject_cast<QLabel*>(watched); label && label->textFormat() == Qt::AutoText)
                label->setTextFormat(Qt::PlainText);
        return false;
    }
};

const QString GuardName = QStringLiteral("ostrelPlainTextGuard");

void installPlainTextGuard()
{
    auto* application = QCoreApplication::instance();
    auto* guard = new PlainTextGuard(application);
    guard->setObjectName(GuardName);
    application->installEventFilter(guard);
}

// Every application object of a program that links the views gets the guard as it is made,
// before any window, so no window can be made without it. The build links this file into each
// such program (by the symbol below), used or not.
Q_COREAPP_STARTUP_FUNCTION(installPlainTextGuard)

} // namespace

std::unique_ptr<QProgressDialog> progressDialog(const QString& text, const QString& cancel, int minimum, int maximum)
{
    auto dialog = std::make_unique<QProgressDialog>(QString(), cancel, minimum, maximum);
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    dialog->setLabel(label);
    return dialog;
}

bool plainTextGuarded()
{
    const auto* application = QCoreApplication::instance();
    return application && application->findChild<QObject*>(GuardName, Qt::FindDirectChildrenOnly) != nullptr;
}

} // namespace ostrel::app::views

extern "C" {
extern const char ostrelPlainTextGuard;
const char ostrelPlainTextGuard = 0;
}
