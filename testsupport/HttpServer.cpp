#include "testsupport/HttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ostrel::testsupport {

namespace {

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsAscii(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

const char* reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
    }
}

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

class SocketChunkWriter : public ChunkWriter {
public:
    explicit SocketChunkWriter(int fd) : m_fd(fd) {}
    bool write(std::string_view chunk) override
    {
        if (chunk.empty())
            return true;
        char size[32];
        auto [end, ec] = std::to_chars(size, size + sizeof size, chunk.size(), 16);
        (void)ec;
        return sendAll(m_fd, std::string(size, end) + "\r\n") && sendAll(m_fd, chunk) && sendAll(m_fd, "\r\n");
    }
    bool clientGone() override
    {
        pollfd peer{m_fd, POLLRDHUP, 0};
        return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

private:
    int m_fd;
};

} // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (equalsAscii(key, name))
            return value;
    return std::nullopt;
}

HttpReply HttpReply::json(int status, std::string body)
{
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

// Guards exchanges, connections, threads and stopping.
struct HttpServer::Impl {
    Handler handler;
    int listener = -1;
    uint16_t port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<HttpExchange> exchanges;
    std::vector<int> connections;
    std::vector<std::thread> threads;
    bool stopping = false;
    std::thread acceptor;

    void acceptLoop();
    void serve(int fd);
    // One request from the connection's buffer; false when the peer closed or sent garbage.
    bool readRequest(int fd, std::string& buffer, HttpExchange& exchange);
    bool answer(int fd, const HttpExchange& exchange, const HttpReply& reply);
};

void HttpServer::Impl::acceptLoop()
{
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connections.push_back(fd);
        threads.emplace_back([this, fd] { serve(fd); });
    }
}

bool HttpServer::Impl::readRequest(int fd, std::string& buffer, HttpExchange& exchange)
{
    const auto fill = [&] {
        char chunk[16384];
        for (;;) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            buffer.append(chunk, static_cast<size_t>(got));
            return true;
        }
    };
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return false;
    const std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);

    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return false;
    exchange.method = requestLine.substr(0, firstSpace);
    exchange.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto question = exchange.target.find('?');
    exchange.path = exchange.target.substr(0, question);
    exchange.query = question == std::string::npos ? "" : exchange.target.substr(question + 1);

    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            exchange.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }

    size_t length = 0;
    if (auto value = exchange.header("Content-Length"))
        std::from_chars(value->data(), value->data() + value->size(), length);
    while (buffer.size() < length)
        if (!fill())
            return false;
    exchange.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return true;
}

bool HttpServer::Impl::answer(int fd, const HttpExchange& exchange, const HttpReply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (reply.stream)
        head += "Transfer-Encoding: chunked\r\n";
    else if (exchange.method != "HEAD" || !reply.body.empty())
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    if (!reply.stream && exchange.method != "HEAD")
        head += reply.body;
    if (!sendAll(fd, head))
        return false;
    if (reply.stream) {
        SocketChunkWriter writer(fd);
        reply.stream(writer);
        return !reply.cutShort && sendAll(fd, "0\r\n\r\n");
    }
    return true;
}

void HttpServer::Impl::serve(int fd)
{
    std::string buffer;
    for (;;) {
        HttpExchange exchange;
        if (!readRequest(fd, buffer, exchange))
            break;
        {
            std::lock_guard lock(mutex);
            exchanges.push_back(exchange);
        }
        changed.notify_all();
        HttpReply reply;
        try {
            reply = handler(exchange);
        } catch (const std::exception& e) {
            reply = HttpReply::json(500, std::string("{\"message\":\"test handler failed: ") + e.what() + "\"}");
        }
        if (reply.dropConnection || !answer(fd, exchange, reply))
            break;
        if (auto connection = exchange.header("Connection"); connection && equalsAscii(*connection, "close"))
            break;
    }
    std::lock_guard lock(mutex);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    connections.erase(std::remove(connections.begin(), connections.end(), fd), connections.end());
}

HttpServer::HttpServer(Handler handler) : m_impl(std::make_shared<Impl>())
{
    m_impl->handler = std::move(handler);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("HttpServer: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("HttpServer: cannot listen on 127.0.0.1");
    }
    m_impl->listener = fd;
    m_impl->port = ntohs(address.sin_port);
    m_impl->acceptor = std::thread([impl = m_impl.get()] { impl->acceptLoop(); });
}

HttpServer::~HttpServer()
{
    stop();
}

uint16_t HttpServer::port() const
{
    return m_impl->port;
}

std::string HttpServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

std::vector<HttpExchange> HttpServer::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->exchanges;
}

size_t HttpServer::requestCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->exchanges.size();
}

bool HttpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->exchanges.size() >= count; });
}

bool HttpServer::waitForStop(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->stopping; });
}

void HttpServer::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopping)
            return;
        m_impl->stopping = true;
        ::shutdown(m_impl->listener, SHUT_RDWR);
        for (int fd : m_impl->connections)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_impl->changed.notify_all();
    if (m_impl->acceptor.joinable())
        m_impl->acceptor.join();
    {
        std::lock_guard lock(m_impl->mutex);
        threads.swap(m_impl->threads);
    }
    for (auto& thread : threads)
        thread.join();
    ::close(m_impl->listener);
}

} // namespace ostrel::testsupport
