#include "testsupport/ProxyServer.h"

#include "OstrelPlatform/Crypto.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrel::testsupport {

struct ProxyServer::State {
    ProxyServerOptions options;
    mutable std::mutex mutex;       // guards requests and relayed
    mutable std::condition_variable changed;
    std::vector<ProxyRequest> requests;
    std::vector<std::shared_ptr<std::atomic<int64_t>>> relayed;

    void record(ProxyRequest request)
    {
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
        }
        changed.notify_all();
    }
};

namespace {

// Reads from the client and keeps a copy of every byte for the record.
struct Recorder {
    int fd;
    std::string seen;
    bool ok = true;
    std::string exact(size_t count)
    {
        std::string bytes = Socket::readExact(fd, count);
        ok = ok && bytes.size() == count;
        seen += bytes;
        return bytes;
    }
    std::string untilByte(char terminator)
    {
        std::string bytes = Socket::readUntil(fd, std::string_view(&terminator, 1));
        ok = ok && !bytes.empty() && bytes.back() == terminator;
        seen += bytes;
        return ok ? bytes.substr(0, bytes.size() - 1) : bytes;
    }
    std::string untilText(std::string_view terminator)
    {
        std::string bytes = Socket::readUntil(fd, terminator);
        ok = ok && bytes.size() >= terminator.size();
        seen += bytes;
        return bytes;
    }
};

int portFrom(const std::string& two)
{
    return (uint8_t(two[0]) << 8) | uint8_t(two[1]);
}

void relay(int client, uint16_t tunnelTo, std::optional<double> bytesPerSecond, std::atomic<int64_t>& relayed)
{
    const int target = Socket::connectLoopback(tunnelTo);
    if (target < 0)
        return;
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    char buffer[16384];
    // When the link is free again: each piece relayed holds it for its size over the rate, and
    // an idle spell saves up nothing.
    auto freeAt = std::chrono::steady_clock::now();
    for (;;) {
        if (bytesPerSecond)
            std::this_thread::sleep_until(freeAt);
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!fds[i].revents)
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            done = n <= 0 || !Socket::sendAll(fds[1 - i].fd, std::string_view(buffer, size_t(n)));
            if (n > 0)
                relayed += n;
            if (bytesPerSecond && n > 0)
                freeAt = std::max(freeAt, std::chrono::steady_clock::now())
                       + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(double(n) / *bytesPerSecond));
        }
        if (done)
            break;
    }
    ::close(target);
}

bool serveSocks4(const ProxyServerOptions& options, Recorder& in, ProxyRequest& request)
{
    const std::string head = in.exact(8);
    if (!in.ok)
        return false;
    request.port = portFrom(head.substr(2, 2));
    const std::string user = in.untilByte('\0');
    const auto* ip = reinterpret_cast<const uint8_t*>(head.data() + 4);
    if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
        request.host = in.untilByte('\0');
    } else {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, ip, text, sizeof text);
        request.host = text;
    }
    uint8_t code = 0x5A;
    if (options.refuseWith)
        code = uint8_t(*options.refuseWith);
    else if (options.username && user != *options.username)
        code = 0x5D;
    const std::string reply = std::string{'\0', char(code)} + std::string(6, '\0');
    Socket::sendAll(in.fd, reply + (code == 0x5A ? options.sentRightAfterAnswer : ""));
    return in.ok && code == 0x5A;
}

bool serveSocks5(const ProxyServerOptions& options, Recorder& in, ProxyRequest& request)
{
    const std::string greeting = in.exact(2);
    if (!in.ok)
        return false;
    const std::string methods = in.exact(uint8_t(greeting[1]));
    const bool wantsLogin = options.username.has_value();
    const char chosen = wantsLogin ? (methods.find('\x02') != std::string::npos ? 2 : char(0xFF))
                                   : (methods.find('\0') != std::string::npos ? 0 : char(0xFF));
    Socket::sendAll(in.fd, std::string{'\x05', chosen});
    if (chosen == char(0xFF))
        return false;
    if (chosen == 2) {
        in.exact(1);
        const std::string user = in.exact(uint8_t(in.exact(1)[0]));
        const std::string password = in.exact(uint8_t(in.exact(1)[0]));
        const bool accepted = user == *options.username && password == options.password.value_or("");
        Socket::sendAll(in.fd, std::string{'\x01', accepted ? '\0' : '\x01'});
        if (!accepted)
            return false;
    }
    const std::string head = in.exact(4);
    if (!in.ok)
        return false;
    switch (head[3]) {
    case 0x01: {
        const std::string address = in.exact(4);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        request.host = text;
        break;
    }
    case 0x04: {
        const std::string address = in.exact(16);
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
        request.host = text;
        break;
    }
    case 0x03:
        request.host = in.exact(uint8_t(in.exact(1)[0]));
        break;
    default:
        return false;
    }
    request.port = portFrom(in.exact(2));
    const char code = options.refuseWith ? char(*options.refuseWith) : '\0';
    std::string reply = {'\x05', code, '\0', '\x03', '\x09'};
    reply += "127.0.0.1";              // a name-form bound address, which the client must skip
    reply += std::string{'\x00', '\x16'};
    Socket::sendAll(in.fd, reply + (code == 0 ? options.sentRightAfterAnswer : ""));
    return in.ok && code == 0;
}

bool serveHttp(const ProxyServerOptions& options, Recorder& in, ProxyRequest& request)
{
    const std::string header = in.untilText("\r\n\r\n");
    if (!in.ok)
        return false;
    // "CONNECT authority HTTP/1.1": the authority is "host:port" or "[v6]:port".
    const size_t start = header.find(' ') + 1;
    const std::string authority = header.substr(start, header.find(' ', start) - start);
    const size_t colon = authority.rfind(':');
    request.host = authority.substr(0, colon);
    if (request.host.size() > 1 && request.host.front() == '[')
        request.host = request.host.substr(1, request.host.size() - 2);
    request.port = std::atoi(authority.c_str() + colon + 1);
    int status = options.refuseWith.value_or(200);
    if (!options.refuseWith && options.username) {
        const std::string credentials = *options.username + ":" + options.password.value_or("");
        const std::string expected = "Proxy-Authorization: Basic " + platform::Crypto::base64(asBytes(credentials)) + "\r\n";
        if (header.find(expected) == std::string::npos)
            status = 407;
    }
    const std::string line = status == 200 ? "HTTP/1.1 200 Connection established"
        : status == 407                    ? "HTTP/1.1 407 Proxy Authentication Required"
                                           : "HTTP/1.1 " + std::to_string(status) + " Forbidden";
    Socket::sendAll(in.fd, line + "\r\n\r\n" + (status == 200 ? options.sentRightAfterAnswer : ""));
    return status >= 200 && status <= 299;
}

} // namespace

ProxyServer::ProxyServer(ProxyServerOptions options) : m_state(std::make_shared<State>())
{
    m_state->options = std::move(options);
    m_server = std::make_unique<TcpServer>([state = m_state](int fd) {
        Recorder in{fd};
        ProxyRequest request;
        bool open = false;
        switch (state->options.kind) {
        case ProxyKind::Socks4: open = serveSocks4(state->options, in, request); break;
        case ProxyKind::Socks5: open = serveSocks5(state->options, in, request); break;
        case ProxyKind::Http: open = serveHttp(state->options, in, request); break;
        }
        request.handshake = in.seen;
        state->record(request);
        if (!open)
            return;
        auto relayed = std::make_shared<std::atomic<int64_t>>(0);
        {
            std::lock_guard lock(state->mutex);
            state->relayed.push_back(relayed);
        }
        relay(fd, state->options.tunnelTo, state->options.bytesPerSecond, *relayed);
    });
}

std::vector<ProxyRequest> ProxyServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

std::vector<int64_t> ProxyServer::relayed() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<int64_t> counts;
    for (const auto& count : m_state->relayed)
        counts.push_back(*count);
    return counts;
}

bool ProxyServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->requests.size() >= count; });
}

} // namespace ostrel::testsupport
