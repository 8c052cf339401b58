#pragma once
// The phone control section of the Settings page: switching phone control on, which questions
// also go to the paired phones, Claude Code's hook with its wait, the paired phones with their
// assistant switch and Remove, pairing, and the two tests.
// Every setting lives in the phone-control service and is read at each drawing; the card's own
// state is its status line, kept by the page in SettingsCardState so a redraw keeps it. Without
// the phone-control feature (signed out, no vault, the demo) it explains what it needs.
// Main thread; the waits for the relay and for a test answer run on workers and come back to
// the main thread.

#include <QWidget>

#include <memory>

namespace ostrel::app {

class AppState;
struct SettingsCardState;

class PhoneSettings : public QWidget {
public:
    PhoneSettings(AppState& app, std::shared_ptr<SettingsCardState> state, QWidget* parent = nullptr);
};

} // namespace ostrel::app
