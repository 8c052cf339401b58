#pragma once
// The client side of the three proxy exchanges that turn a socket freshly connected to a proxy
// into a tunnel to the target: SOCKS4 (with the SOCKS4a host-name form), SOCKS5 (no sign-in, or
// user name and password, RFC 1928 and RFC 1929) and HTTP CONNECT (optionally with Basic proxy
// authorization). A proxy that answers but refuses throws ProxyRefusedError; a network failure
// stays a NetError. The socket stays the caller's, also after a failure; on success it carries
// the tunnel, with nothing of the target's first bytes consumed.

#include "OstrelSessions/Net/Net.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sessions {

class ProxyRefusedError : public ostrel::Error {
public:
    using Error::Error;
    std::string message() const { return what(); }
};

// The sign-in a proxy exchange uses: the user name and password of the connection's proxy.
struct ProxyLogin {
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct ProxyClient {
    static void socks4(int fd, const ProxyLogin& login, const std::string& host, int port,
                       Deadline until, const platform::CancelToken& cancel = {});
    static void socks5(int fd, const ProxyLogin& login, const std::string& host, int port,
                       Deadline until, const platform::CancelToken& cancel = {});
    // Refuses, before sending anything, a host with spaces, control characters or line
    // breaks, which would let the name change the request itself.
    static void http(int fd, const ProxyLogin& login, const std::string& host, int port,
                     Deadline until, const platform::CancelToken& cancel = {});
    static std::string socks5Reason(uint8_t code);
};

} // namespace ostrel::sessions
