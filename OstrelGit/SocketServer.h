#pragma once
// The serving side every same-user socket of the system shares. One thread accepts; each
// connection from a process of the same user is served on a thread of its own, at most
// `maxClients` at a time: one more is closed at once, so a caller is refused quickly instead
// of waiting behind the others. stop() cancels every connection's token, so a connection that
// waits with it wakes at once, and returns once all have ended, or at once where the server
// lets its connections finish on their own.

#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <memory>
#include <string>

namespace ostrel::git {

class SocketServer {
public:
    // Serves one connection and returns; the server closes the socket afterwards. `stopping` is
    // cancelled by stop(). Runs on the connection's thread; an exception it lets out ends only
    // that connection.
    using Serve = std::function<void(int fd, const platform::CancelToken& stopping)>;

    enum class OnStop : uint8_t { WaitForConnections, LeaveConnections };

    struct Options {
        std::string path;
        std::string inUse;          // the sentence when another live process serves `path`
        size_t maxClients = 8;
        std::string threadName;     // at most 15 bytes
        OnStop onStop = OnStop::WaitForConnections;
    };

    // Listens and starts accepting; throws UnixSocket::SocketError (`inUse` among them).
    SocketServer(Options options, Serve serve);
    ~SocketServer();                // stop()
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    const std::string& path() const;
    // Idempotent, any thread; the socket file is gone afterwards. Called from a connection's
    // own thread it never waits for that one.
    void stop();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace ostrel::git
