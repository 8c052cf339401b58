#pragma once
// The terminal feature's install step, right after the settings feature: the terminal hooks,
// the completion service under "terminal.completion", and the tab-created hook that gives
// every new tab its completion.

namespace ostrel::app {

class AppState;

namespace TerminalFeature {
    void install(AppState& app);
} // namespace TerminalFeature

} // namespace ostrel::app
