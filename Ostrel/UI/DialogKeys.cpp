#include "Ostrel/UI/DialogKeys.h"

#include "Ostrel/UI/Prompts.h"

#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

namespace ostrel::app {

namespace {

// Sees the sheet's key presses after the focused control ignored them: Qt hands a key the focus
// widget did not accept on to each parent in turn, through their event filters.
class KeysFilter : public QObject {
public:
    KeysFilter(QWidget& sheet, DialogKeys keys) : QObject(&sheet), m_sheet(sheet), m_keys(std::move(keys))
    {
        setObjectName(QStringLiteral("dialogKeys"));
    }

    bool mayDiscard() const
    {
        if (!m_keys.hasEdits || !m_keys.hasEdits())
            return true;
        return Prompts::confirm("Unsaved changes", "Close without saving your changes?", "Close without saving",
                                Destructive::Yes);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &m_sheet || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        if (key->key() == Qt::Key_Escape && m_keys.cancel) {
            if (mayDiscard())
                m_keys.cancel();
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && m_keys.confirm) {
            m_keys.confirm();
            return true;
        }
        return false;
    }

private:
    QWidget& m_sheet;
    DialogKeys m_keys;
};

} // namespace

void DialogKeys::install(QWidget& sheet, DialogKeys keys)
{
    sheet.installEventFilter(new KeysFilter(sheet, std::move(keys)));
}

bool DialogKeys::mayDiscard(QWidget& sheet)
{
    for (QObject* child : sheet.findChildren<QObject*>(QStringLiteral("dialogKeys")))
        if (const auto* filter = dynamic_cast<KeysFilter*>(child); filter && !filter->mayDiscard())
            return false;
    return true;
}

} // namespace ostrel::app
