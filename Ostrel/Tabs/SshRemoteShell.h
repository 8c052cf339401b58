#pragma once
// The remote side of a tab's SSH shell session: commands on its connection and that
// connection's one set of forwards.

#include "Ostrel/Tabs/RemoteShell.h"

#include <memory>

namespace ostrel::sessions {
class SshConnection;
class SshSession;
}

namespace ostrel::app {

// The connection's forwards as saved tunnels start them.
std::shared_ptr<core::PortForwarder> forwarderOf(const std::shared_ptr<sessions::SshConnection>& connection);

// The lookup a tab uses: something for an SSH shell session, nothing for any other.
std::shared_ptr<RemoteShell> remoteShellOf(const std::shared_ptr<sessions::TerminalSession>& session);

} // namespace ostrel::app
