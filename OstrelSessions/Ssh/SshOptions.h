#pragma once
// What one SSH connection is asked to do: where to connect, how to sign in, through which
// proxy or jump host, and the terminal an interactive shell asks for. Plain values, copied
// on assignment; only the jump host is shared, in an immutable box.

#include "OstrelSessions/Ssh/HostKeyInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::sessions {

// A shared, immutable box, so that an options record can hold its jump host's options.
template <typename T>
class Indirect {
public:
    explicit Indirect(T value) : m_value(std::make_shared<const T>(std::move(value))) {}
    const T& value() const { return *m_value; }

private:
    std::shared_ptr<const T> m_value;
};

struct KeyboardInteractivePrompt {
    std::string text;
    bool echo = false;

    bool operator==(const KeyboardInteractivePrompt&) const = default;
};

struct KeyboardInteractiveRequest {
    std::string host;
    std::string username;
    std::string instruction;
    std::vector<KeyboardInteractivePrompt> prompts;

    bool operator==(const KeyboardInteractiveRequest&) const = default;
};

// Asynchronous callbacks: each may be invoked on any thread and may call its completion
// later, once, from any thread; the connection waits for it with a time limit.
using HostKeyVerifier =
    std::function<void(const HostKeyInfo& key, std::function<void(bool accepted)> completion)>;
using KeyboardInteractiveAnswerer =
    std::function<void(const KeyboardInteractiveRequest& request,
                       std::function<void(std::vector<std::string> answers)> completion)>;

struct SshPrivateKey {
    std::optional<std::string> keyText;
    std::optional<std::string> keyPath;     // a leading "~" is the home folder
    std::optional<std::string> passphrase;
    std::optional<std::string> certificateText;

    // Never shows the passphrase.
    std::string description() const;
    bool operator==(const SshPrivateKey&) const = default;
};

struct PasswordAuth {
    std::string password;
};
struct PrivateKeyAuth {
    SshPrivateKey key;
};
struct KeyboardInteractiveAuth {
    KeyboardInteractiveAnswerer answer;
};
struct AgentAuth {};

// One sign-in method; the alternatives are in the order the sign-in considers them.
using SshAuth = std::variant<PasswordAuth, PrivateKeyAuth, KeyboardInteractiveAuth, AgentAuth>;

// "Password(***)", "PrivateKey(<path or inline>)", "KeyboardInteractive", "Agent".
std::string description(const SshAuth& auth);

enum class SshProxyType : uint8_t { Socks4, Socks5, Http };

std::string_view toString(SshProxyType type);
// Exactly "socks4", "socks5" or "http"; nothing for any other text.
std::optional<SshProxyType> parseSshProxyType(std::string_view text);

struct SshProxy {
    SshProxyType type;
    std::string host;
    int64_t port;
    std::optional<std::string> username;
    std::optional<std::string> password;

    // "Socks5 proxy host:port"
    std::string description() const;
    bool operator==(const SshProxy&) const = default;
};

struct SshOptions {
    SshOptions(std::string host, std::string username);

    std::string host;
    std::string username;
    int64_t port = 22;
    std::vector<SshAuth> auth;
    HostKeyVerifier hostKeyVerifier;        // empty: every host key is rejected
    // Host key types already trusted for this host and port, asked of the server first.
    std::vector<std::string> hostKeyTypes;
    int64_t keepAliveSeconds = 30;          // below 1: no keep-alive
    double connectTimeout = 15;             // seconds
    double promptTimeout = 180;
    double operationTimeout = 30;
    std::optional<Indirect<SshOptions>> jumpHost;
    std::optional<SshProxy> proxy;
    std::string terminalType = "xterm-256color";
    int64_t columns = 80;
    int64_t rows = 24;

    // A copy whose jump host is the given options, or none when none is given.
    SshOptions jumping(const std::optional<SshOptions>& through) const;
};

} // namespace ostrel::sessions
