#pragma once
// The two error values of the SSH layer: SshConnectError while a connection is being set
// up (with the kind of failure, so the launcher can word its message), SshError for later
// operations on a connection. what() is the sentence for the person.

#include "OstrelPlatform/Error.h"

#include <cstdint>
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
    SshConnectError(SshFailureKind kind, const std::string& message)
        : Error(message), m_kind(kind)
    {
    }
    SshFailureKind kind() const { return m_kind; }
    std::string message() const { return what(); }

private:
    SshFailureKind m_kind;
};

class SshError : public Error {
public:
    explicit SshError(const std::string& message) : Error(message) {}
    std::string message() const { return what(); }
};

} // namespace ostrel::sessions
