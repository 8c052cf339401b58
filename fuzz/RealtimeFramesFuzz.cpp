// What the backend's realtime server (or anything answering at its address) sends a websocket
// client once the upgrade is done: any bytes give messages, a clean end or the client's
// refusal, never a message over the limit. A loopback server answers the upgrade properly and
// then plays the input back as the frame stream.

#include "FuzzSupport.h"

#include "OstrelPlatform/WebSocket.h"

#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

using ostrel::platform::WebSocket;
using ostrel::platform::WebSocketError;

namespace {

constexpr size_t Limit = 4096;

// A loopback listener kept for the whole run.
int listener(int& port)
{
    static int fd = -1;
    static int bound = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            __builtin_trap();
        bound = ntohs(address.sin_port);
    }
    port = bound;
    return fd;
}

void serveOnce(int fd, std::string frames)
{
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, size_t(got));
    }
    std::string key;
    if (const size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos)
        key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + WebSocket::acceptFor(key) + "\r\n\r\n";
    const std::string all = head + frames;
    for (size_t sent = 0; sent < all.size();) {
        const ssize_t n = ::send(connection, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(connection, SHUT_WR);
    while (::recv(connection, buffer, sizeof buffer, 0) > 0)
        ;
    ::close(connection);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int port = 0;
    const int fd = listener(port);
    std::thread server(serveOnce, fd, std::string(ostrel::fuzz::text(data, size)));
    {
        WebSocket::Options options;
        options.maxMessage = Limit;
        WebSocket socket("ws://127.0.0.1:" + std::to_string(port) + "/realtime/v1/websocket", options);
        try {
            while (const auto message = socket.receive())
                if (message->size() > Limit * 3)   // a binary message's U+FFFD may triple it
                    __builtin_trap();
        } catch (const WebSocketError&) {
        }
        socket.close();
    }
    server.join();
    return 0;
}
