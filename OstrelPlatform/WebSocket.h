#pragma once
// A websocket client (RFC 6455) for "ws" and "wss" addresses. libcurl opens the TCP or TLS
// connection in its connect-only mode, with certificates and host names checked as for every
// HTTP request; the upgrade, its Sec-WebSocket-Accept check and the frames are ours. Outgoing
// frames are masked; fragmented messages are joined; pings are answered; a message over the
// limit closes the connection with 1009.
//
// Nothing is opened when the object is made: the first send or receive opens the connection,
// so a peer that does not answer shows up as the failure of that call. send, receive and close
// may be called from different threads at once: sends are serialised, one receive runs at a
// time, and close ends whatever is waiting.

#include "OstrelPlatform/Error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

class WebSocketError : public ostrel::Error {
public:
    using Error::Error;
};

class WebSocket {
public:
    struct Options {
        // A PEM file holding the only certificates to trust; none: the system's trust store.
        std::optional<std::string> trustedCertificates;
        std::chrono::milliseconds connectTimeout = std::chrono::seconds(15);
        size_t maxMessage = 1'000'000;
    };

    static constexpr uint16_t goingAway = 1001;
    static constexpr uint16_t tooBig = 1009;

    explicit WebSocket(std::string url);
    WebSocket(std::string url, Options options);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // One text message. WebSocketError when the connection cannot be opened or has failed or
    // been closed.
    void send(std::string_view text);
    // The next message: a text message as it came, a binary one decoded as UTF-8 (invalid
    // sequences become U+FFFD). None once a close frame was sent or received; a connection
    // that ends without one throws WebSocketError.
    std::optional<std::string> receive();
    // Sends a close frame with `code` (best effort) and ends the connection. Repeatable; a
    // later call does nothing.
    void close(uint16_t code = goingAway);
    // The close code sent or received first (1005 for a close frame without one); 0 while none.
    uint16_t closeCode() const;

    // The Sec-WebSocket-Accept value the server must answer for `key`.
    static std::string acceptFor(std::string_view key);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::platform
