#pragma once
// Starts the control socket after each sign-in and routes every AI tool request to the one
// ControlService of that sign-in; the sign-out hook stops the socket and closes what AI tools
// opened. In the demo it starts only when OSTREL_CONTROL_SOCKET names a socket, so a demo
// never answers AI tools at the person's real socket. Main thread.

#include <string>

namespace ostrel::app {

class AppState;

namespace ControlFeature {
    void install(AppState& app);
    // The line that registers Ostrel with Claude Code by hand, for copying: this executable (or
    // the installed one when it can't be read) and a control socket other than the default
    // one, each quoted for the shell.
    std::string claudeCodeCommand();
} // namespace ControlFeature

} // namespace ostrel::app
