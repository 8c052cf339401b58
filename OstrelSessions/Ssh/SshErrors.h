#pragma once
// The two error values of the SSH layer: SshConnectError while a connection is being set
// up (with the kind of failure, so the launcher can word its message), SshError for later
// operations on a connection. what() is the sentence for the person.

#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sessions {

enum class SshFailureKind : uint8_t {
    Network,
    Timeout,
    HostKeyRejected,
    AuthenticationFailed,
    KeyFile,
    Protocol,
};

class SshConnectError : public Error {
public:
    // With `jumpHost` ("host:port"), `message` is what failed at that jump host, and what()
    // says where: "At the jump host <host:port>: <message>".
    SshConnectError(SshFailureKind kind, const std::string& message, std::optional<std::string> jumpHost = std::nullopt)
        : Error(jumpHost ? "At the jump host " + *jumpHost + ": " + message : message), m_kind(kind),
          m_jumpHost(std::move(jumpHost)), m_detail(message)
    {
    }
    SshFailureKind kind() const { return m_kind; }
    std::string message() const { return what(); }
    // The jump host where the connection failed, when it was not the target.
    const std::optional<std::string>& jumpHost() const { return m_jumpHost; }
    // What failed, without the jump host it failed at.
    const std::string& detail() const { return m_detail; }

private:
    SshFailureKind m_kind;
    std::optional<std::string> m_jumpHost;
    std::string m_detail;
};

class SshError : public Error {
public:
    explicit SshError(const std::string& message) : Error(message) {}
    std::string message() const { return what(); }
};

} // namespace ostrel::sessions
