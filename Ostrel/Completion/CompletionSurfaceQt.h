#pragma once
// The completion controller's view of a tab's terminal widget and of the Qt main loop: the
// popup as a child of the terminal view, the view's ghost text, geometry and key filter, and
// single-shot timers. A tab without a widget (a headless view) gets a surface that shows
// nothing. Main thread only.

#include "Ostrel/Completion/CompletionSurface.h"

#include <memory>

namespace ostrel::app {

class CompletionPopupModel;
class SessionTab;
struct CompletionKey;

namespace CompletionSurfaceQt {
    std::unique_ptr<CompletionSurface> make(SessionTab& tab, CompletionPopupModel& model);
    std::shared_ptr<MainTimers> timers();
} // namespace CompletionSurfaceQt

} // namespace ostrel::app
