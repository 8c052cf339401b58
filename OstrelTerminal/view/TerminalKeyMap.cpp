#include "OstrelTerminalView/TerminalKeyMap.h"

#include <QKeyEvent>

namespace ostrel::terminal {

namespace {

QList<QKeySequence>& bound()
{
    static QList<QKeySequence> sequences;
    return sequences;
}

constexpr Qt::KeyboardModifiers Chord = Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier;

} // namespace

std::optional<TerminalKey> TerminalKeyMap::specialKey(int qtKey)
{
    using Kind = TerminalKey::Kind;
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return TerminalKey{Kind::Enter};
    case Qt::Key_Backspace: return TerminalKey{Kind::Backspace};
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return TerminalKey{Kind::Tab};
    case Qt::Key_Escape: return TerminalKey{Kind::Escape};
    case Qt::Key_Up: return TerminalKey{Kind::Up};
    case Qt::Key_Down: return TerminalKey{Kind::Down};
    case Qt::Key_Left: return TerminalKey{Kind::Left};
    case Qt::Key_Right: return TerminalKey{Kind::Right};
    case Qt::Key_Home: return TerminalKey{Kind::Home};
    case Qt::Key_End: return TerminalKey{Kind::End};
    case Qt::Key_Insert:
    case Qt::Key_Help: return TerminalKey{Kind::Insert};
    case Qt::Key_Delete: return TerminalKey{Kind::Delete};
    case Qt::Key_PageUp: return TerminalKey{Kind::PageUp};
    case Qt::Key_PageDown: return TerminalKey{Kind::PageDown};
    default: break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return TerminalKey::function(qtKey - Qt::Key_F1 + 1);
    return std::nullopt;
}

bool TerminalKeyMap::isApplicationShortcut(int qtKey, Qt::KeyboardModifiers modifiers)
{
    return modifiers.testFlag(Qt::ControlModifier) && modifiers.testFlag(Qt::ShiftModifier)
        && qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z;
}

void TerminalKeyMap::setApplicationShortcuts(QList<QKeySequence> sequences)
{
    bound() = std::move(sequences);
}

bool TerminalKeyMap::mayBeApplicationShortcut(int qtKey, Qt::KeyboardModifiers modifiers)
{
    const Qt::KeyboardModifiers held = modifiers & Chord;
    // Shift+Tab arrives as Backtab.
    const int key = qtKey == Qt::Key_Backtab ? Qt::Key_Tab : qtKey;
    for (const QKeySequence& sequence : bound()) {
        if (sequence.isEmpty())
            continue;
        const QKeyCombination first = sequence[0];
        const Qt::KeyboardModifiers wanted = first.keyboardModifiers() & Chord;
        // A binding on a shifted symbol ("Ctrl+?") is pressed with Shift as well.
        const bool shifted = held.testFlag(Qt::ShiftModifier) && wanted == (held & ~Qt::ShiftModifier);
        if (wanted != held && !shifted)
            continue;
        if (first.key() == key || held.testFlag(Qt::ShiftModifier))
            return true;
    }
    return false;
}

QString TerminalKeyMap::charactersIgnoringModifiers(const QKeyEvent& event)
{
    const int key = event.key();
    // Qt names printable ASCII keys by their character, letters upper-case.
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) {
        QChar c(key);
        if (c.isLetter() && !event.modifiers().testFlag(Qt::ShiftModifier))
            c = c.toLower();
        return QString(c);
    }
    QString text = event.text();
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return {};
    }
    return text;
}

} // namespace ostrel::terminal
