#pragma once
// Real SOCKS4/4a, SOCKS5 and HTTP CONNECT proxies on 127.0.0.1 for tests of the proxy clients.
// Each records the bytes the client sent before the tunnel opened and the target it asked for;
// on success it connects to 127.0.0.1:tunnelTo (whatever name was asked: nothing leaves the
// machine) and relays both ways until either side closes.

#include "testsupport/TcpServer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testsupport {

enum class ProxyKind { Socks4, Socks5, Http };

struct ProxyServerOptions {
    ProxyKind kind = ProxyKind::Socks5;
    uint16_t tunnelTo = 0;
    // When set, the proxy asks for this sign-in (SOCKS5 method 2, HTTP Basic) and refuses others.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Refuse every request with this code: the SOCKS4 or SOCKS5 reply byte, or an HTTP status.
    std::optional<int> refuseWith;
    // Sent in the same write as the answer, as a server that talks first would be.
    std::string sentRightAfterAnswer;
    // A slow link: each tunnel relays at most this many bytes a second, both ways together.
    std::optional<double> bytesPerSecond;
};

struct ProxyRequest {
    std::string handshake;          // every byte the client sent before the tunnel opened
    std::string host;               // the target as asked: a name or an address literal
    int port = 0;
};

class ProxyServer {
public:
    explicit ProxyServer(ProxyServerOptions options);
    uint16_t port() const { return m_server->port(); }
    std::vector<ProxyRequest> requests() const;
    // The bytes each tunnel relayed so far, both ways, in the order they opened.
    std::vector<int64_t> relayed() const;
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<TcpServer> m_server;
};

} // namespace ostrel::testsupport
