#pragma once
// The client side of an SSH server fixture for the tests and benches that connect to one
// without the application: options that sign in with the fixture's ed25519 key and take the
// host key it shows (a fixture's host keys are made afresh; what trusts them is tested where it
// is built). Header only: it is for the programs that link OstrelSessions, which testsupport
// itself does not.

#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshOptions.h"
#include "testsupport/Sshd.h"

#include <functional>
#include <memory>
#include <string>

namespace ostrel::testsupport {

inline sessions::SshOptions sshOptions(const SshServer& server, const std::string& user)
{
    sessions::SshOptions options(server.host(), user);
    options.port = server.port();
    sessions::SshPrivateKey key;
    key.keyPath = server.clientKeyPath(SshKeyKind::Ed25519);
    options.auth = {sessions::PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    return options;
}

inline sessions::SshOptions sshOptions(const SshServer& server)
{
    return sshOptions(server, server.user());
}

// Connected with those options, given 10 seconds to connect.
inline std::shared_ptr<sessions::SshConnection> connectTo(const SshServer& server, const std::string& user)
{
    auto options = sshOptions(server, user);
    options.connectTimeout = 10;
    auto connection = sessions::SshConnection::create(std::move(options));
    connection->connect();
    return connection;
}

inline std::shared_ptr<sessions::SshConnection> connectTo(const SshServer& server)
{
    return connectTo(server, server.user());
}

} // namespace ostrel::testsupport
