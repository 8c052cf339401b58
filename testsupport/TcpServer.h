#pragma once
// Real TCP peers on 127.0.0.1 for tests. TcpServer binds a free port and hands every accepted
// connection to the test's handler on a thread of its own; stop() (or destruction) closes the
// listener and every connection and joins. The server owns the connection: a handler returns
// instead of closing it. SilentListener is a listener that never completes
// another handshake (its backlog is full), for connect time-outs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testsupport {

// Small blocking helpers for handlers, each bounded by a time limit.
namespace Socket {
    // Sends everything; false when the peer has gone.
    bool sendAll(int fd, std::string_view bytes);
    // Reads until `count` bytes arrived, the peer closed or the limit passed; returns what came.
    std::string readExact(int fd, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until `terminator` arrived (included in the result) or the peer closed.
    std::string readUntil(int fd, std::string_view terminator, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until the peer closes or the limit passes.
    std::string readAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A blocking client connection to 127.0.0.1:port, or -1.
    int connectLoopback(uint16_t port);
} // namespace Socket

class TcpServer {
public:
    using Handler = std::function<void(int fd)>;

    explicit TcpServer(Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    uint16_t port() const;
    size_t connectionCount() const;
    bool waitForConnections(size_t count, std::chrono::milliseconds limit) const;
    // Closes the listener and every open connection, then joins the handlers.
    void stop();

    // A handler that sends back whatever it receives until the peer closes.
    static Handler echo();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

class SilentListener {
public:
    SilentListener();               // listens and fills its backlog
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

} // namespace ostrel::testsupport
