#pragma once
// Which Qt key press is which terminal key, and which presses belong to the application.
// Linux keyboard conventions: the application's own shortcuts are Ctrl+Shift with a letter,
// so Ctrl alone stays the shell's; Alt sends ESC before the key; Super plays no part.

#include "OstrelTerminal/KeyEncoder.h"

#include <QString>
#include <Qt>

#include <optional>

class QKeyEvent;

namespace ostrel::terminal {

namespace TerminalKeyMap {
    // The keys that need encoding (Return and keypad Enter, editing, cursor and function keys
    // F1 to F12); none for keys that type text.
    std::optional<TerminalKey> specialKey(int qtKey);
    // Ctrl+Shift with a letter: an application shortcut, never sent to the terminal.
    bool isApplicationShortcut(int qtKey, Qt::KeyboardModifiers modifiers);
    // The key's character as if no modifier but Shift were held, for Ctrl and Alt chords:
    // Ctrl+C reports the letter c, not the control character the platform may put in text().
    QString charactersIgnoringModifiers(const QKeyEvent& event);
} // namespace TerminalKeyMap

} // namespace ostrel::terminal
