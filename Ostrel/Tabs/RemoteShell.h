#pragma once
// What a session tab uses of an SSH shell session beyond the session contract: remote
// commands on its connection (shell integration) and the connection's forwards (saved
// tunnels). The launcher that makes SSH shell sessions also says how to reach this from one;
// for every other session the lookup gives nothing.

#include "OstrelAppCore/Terminal/Tunnels.h"

#include "OstrelSessions/Ssh/ExecResult.h"
#include "OstrelSessions/TerminalSession.h"
#include "OstrelPlatform/ShellQuote.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::app {

class RemoteShell {
public:
    virtual ~RemoteShell() = default;
    // Blocking, off the main thread.
    virtual sessions::ExecResult run(const platform::ShellLine& command, double timeoutSeconds) = 0;
    // The program of the connection's login shell, which reads every command run here (asked
    // once per connection); nothing when it would not say.
    virtual std::optional<std::string> loginShell() = 0;
    // The forwards of the session's connection, shared by everything on that connection.
    virtual core::PortForwarder& forwards() = 0;
};

using RemoteShellLookup =
    std::function<std::shared_ptr<RemoteShell>(const std::shared_ptr<sessions::TerminalSession>& session)>;

} // namespace ostrel::app
