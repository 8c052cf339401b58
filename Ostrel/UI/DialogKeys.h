#pragma once
// Escape and Return of a sheet. The focused control has each key first and the sheet acts only
// on what it leaves: an open drop-down closes or picks, a multi-line field makes its new line,
// and only then does Escape cancel and Return confirm. Escape over edits asks before it throws
// them away. Main thread.

#include <functional>

class QWidget;

namespace ostrel::app {

struct DialogKeys {
    std::function<void()> confirm;     // Return and Enter; none leaves them to the sheet's buttons
    std::function<void()> cancel;      // Escape
    std::function<bool()> hasEdits;    // none: the sheet holds nothing to lose

    // Takes the keys `sheet` and its children leave unused.
    static void install(QWidget& sheet, DialogKeys keys);
    // Whether what the sheet holds may go: true without edits, else the person's answer to the
    // question. The sheet's window asks this too before its own close.
    static bool mayDiscard(QWidget& sheet);
};

} // namespace ostrel::app
