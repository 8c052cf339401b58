#pragma once
// The origin's listening socket. bind() tries the dual-stack IPv6 socket, then IPv4, on the
// asked port, then the same on a port the system picks, so a taken usual port still gives a
// listener (port() tells which). run() starts the accept thread "ostrel.pairing.accept", which
// hands each connection to the callback with the peer's and the local address as the socket
// reports them (an IPv4 peer of the dual-stack socket arrives IPv4-mapped). The listener
// accepts every peer: the origin judges them.

#include "OstrelPairing/IPAddr.h"
#include "OstrelPairing/SocketStream.h"

#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::pairing {

class TcpListener final : public std::enable_shared_from_this<TcpListener> {
public:
    using Accept = std::function<void(std::shared_ptr<SocketStream> stream, IPAddr peer, IPAddr local)>;

    // Throws unreachable with Words::couldNotListen when every attempt fails. With
    // loopbackOnly only 127.0.0.1 over IPv4 is bound.
    static std::shared_ptr<TcpListener> bind(int port, bool loopbackOnly);

    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int port() const { return m_port; }
    // Starts the accept thread; it keeps the listener alive until stop() ends it.
    void run(Accept accept);
    // Closes the listening socket at once and wakes the thread, which ends. Repeatable.
    void stop();

    TcpListener(int fd, int port);   // for bind()

private:
    void loop(const Accept& accept);

    const int m_fd;
    const int m_port;
    std::mutex m_mutex;   // held around accept and the close, so accept never meets a closed socket
    platform::CancelSource m_stop;
    std::thread m_thread;
};

} // namespace ostrel::pairing
