#pragma once
// Which Qt key press is which terminal key, and which presses belong to the application.
// Linux keyboard conventions: the application's own shortcuts are mostly Ctrl+Shift chords,
// so Ctrl alone stays the shell's; Alt sends ESC before the key; Super plays no part. Which
// chords the application binds is told by the application (its menus), not guessed here.

#include "OstrelTerminal/KeyEncoder.h"

#include <QKeySequence>
#include <QList>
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
    // The key sequences the application's commands are bound to; main thread.
    void setApplicationShortcuts(QList<QKeySequence> sequences);
    // Whether the application's shortcuts get the first look at a press: it is one of them,
    // or it has Shift and their modifiers (with or without that Shift), since Shift changes the
    // key a press names (Ctrl+Shift+1 arrives as Ctrl+Shift+!, and a binding on "Ctrl+?" is
    // pressed as Ctrl+Shift+/). A press no shortcut takes reaches the view after.
    bool mayBeApplicationShortcut(int qtKey, Qt::KeyboardModifiers modifiers);
    // The key's character as if no modifier but Shift were held, for Ctrl and Alt chords:
    // Ctrl+C reports the letter c, not the control character the platform may put in text().
    QString charactersIgnoringModifiers(const QKeyEvent& event);
} // namespace TerminalKeyMap

} // namespace ostrel::terminal
