#include "OstrelData/OAuthLoopback.h"

#include "OstrelData/Base64Url.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

namespace ostrel::data {

namespace {

constexpr size_t RequestLineLimit = 8192;
constexpr size_t DiscardChunk = 1024;
constexpr int PollMilliseconds = 50;
constexpr int ReceiveSeconds = 5;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "+" is a space; then percent escapes are undone. A malformed escape or a result that is
// not UTF-8 leaves the text with only its spaces put back.
std::string decodeQueryPart(std::string_view text)
{
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+')
            c = ' ';
    std::string decoded;
    decoded.reserve(spaced.size());
    for (size_t i = 0; i < spaced.size(); ++i) {
        if (spaced[i] != '%') {
            decoded += spaced[i];
            continue;
        }
        if (i + 2 >= spaced.size())
            return spaced;
        const int high = hexValue(spaced[i + 1]);
        const int low = hexValue(spaced[i + 2]);
        if (high < 0 || low < 0)
            return spaced;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return platform::Text::isValidUtf8(decoded) ? decoded : spaced;
}

std::string page(std::string_view title, std::string_view text)
{
    std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
    body += title;
    body += "</title></head>";
    body += "<body style=\"background:#14161C;color:#E8EAF0;font-family:-apple-system,Helvetica Neue,sans-serif;"
            "display:flex;align-items:center;justify-content:center;height:100vh;margin:0\">";
    body += "<div style=\"text-align:center\"><h1 style=\"color:#2DE0C2;font-weight:600\">";
    body += title;
    body += "</h1><p>";
    body += text;
    body += "</p></div></body></html>";
    return body;
}

void sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

} // namespace

std::string Pkce::newVerifier()
{
    return Base64Url::encode(platform::Crypto::randomBytes(48));
}

std::string Pkce::challenge(std::string_view verifier)
{
    return Base64Url::encode(platform::Crypto::sha256(asBytes(verifier)));
}

OAuthLoopback::OAuthLoopback(Token, int fd, uint16_t port) : m_fd(fd), m_port(port) {}

OAuthLoopback::~OAuthLoopback()
{
    stop();
}

std::shared_ptr<OAuthLoopback> OAuthLoopback::start(const std::optional<std::vector<uint16_t>>& ports)
{
    const std::vector<uint16_t> candidates =
        ports ? *ports : std::vector<uint16_t>(std::begin(defaultPorts), std::end(defaultPorts));
    for (const uint16_t port : candidates) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            continue;
        }
        // Port 0 lets the system choose; the listener reports the port it got.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return std::make_shared<OAuthLoopback>(Token{}, fd, ntohs(address.sin_port));
    }
    throw SupabaseError(std::string(portProblem), 0, "port");
}

std::string OAuthLoopback::redirectUri() const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + "/";
}

void OAuthLoopback::setSuccessPage(std::string title, std::string text)
{
    std::lock_guard lock(m_lock);
    m_successTitle = std::move(title);
    m_successText = std::move(text);
}

std::string OAuthLoopback::successTitle() const
{
    std::lock_guard lock(m_lock);
    return m_successTitle;
}

std::string OAuthLoopback::successText() const
{
    std::lock_guard lock(m_lock);
    return m_successText;
}

void OAuthLoopback::stop()
{
    std::lock_guard lock(m_lock);
    if (m_closed)
        return;
    m_closed = true;
    if (m_waiters == 0) {
        ::close(m_fd);
        m_fdClosed = true;
    } else {
        // Wakes the polling wait, which closes the socket on its way out.
        ::shutdown(m_fd, SHUT_RDWR);
    }
}

void OAuthLoopback::leave()
{
    std::lock_guard lock(m_lock);
    --m_waiters;
    if (m_closed && m_waiters == 0 && !m_fdClosed) {
        ::close(m_fd);
        m_fdClosed = true;
    }
}

bool OAuthLoopback::isClosed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

OAuthResult OAuthLoopback::wait(std::chrono::milliseconds timeout, const platform::CancelToken& cancel)
{
    const platform::Deadline deadline = platform::Clock::now() + timeout;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            throw CancelledError("The sign-in was cancelled.");
        ++m_waiters;
    }
    std::promise<OAuthResult> outcome;
    auto result = outcome.get_future();
    std::thread waiter([self = shared_from_this(), deadline, cancel, &outcome] {
        try {
            outcome.set_value(self->serve(deadline, cancel));
        } catch (...) {
            outcome.set_exception(std::current_exception());
        }
        self->leave();
    });
    waiter.join();
    return result.get();
}

OAuthResult OAuthLoopback::serve(platform::Deadline deadline, const platform::CancelToken& cancel)
{
    if (cancel.isCancelled())
        throw CancelledError("The sign-in was cancelled.");
    while (platform::Clock::now() < deadline && !isClosed()) {
        pollfd watch{m_fd, POLLIN, 0};
        if (::poll(&watch, 1, PollMilliseconds) > 0 && (watch.revents & POLLIN)) {
            const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                timeval limit{ReceiveSeconds, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                const auto found = parse(readRequestLine(connection));
                answer(connection, found);
                if (found)
                    return *found;
            }
        }
        if (cancel.isCancelled())
            break;
    }
    throw CancelledError("The sign-in was cancelled.");
}

void OAuthLoopback::answer(int connection, const std::optional<OAuthResult>& result) const
{
    std::string status = "200 OK";
    std::string body;
    if (!result) {
        status = "404 Not Found";
        body = page("Not found", "Nothing here.");
    } else if (result->error) {
        body = page("That didn't finish", "Go back to Ostrel to see what happened. You can close this tab.");
    } else {
        body = page(successTitle(), successText());
    }
    const std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    sendAll(connection, head + body);
    ::shutdown(connection, SHUT_WR);
    char discard[DiscardChunk];
    while (::recv(connection, discard, sizeof discard, 0) > 0) {
    }
    ::close(connection);
}

std::string OAuthLoopback::readRequestLine(int fd)
{
    std::string buffer(RequestLineLimit, '\0');
    size_t filled = 0;
    size_t lineEnd = std::string::npos;
    while (filled < buffer.size()) {
        const ssize_t got = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
        if ((lineEnd = buffer.find('\n')) < filled)
            break;
        lineEnd = std::string::npos;
    }
    std::string line = platform::Text::repairUtf8(std::string_view(buffer).substr(0, std::min(lineEnd, filled)));
    const auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
    while (!line.empty() && isBreak(line.back()))
        line.pop_back();
    size_t start = 0;
    while (start < line.size() && isBreak(line[start]))
        ++start;
    return line.substr(start);
}

std::optional<OAuthResult> OAuthLoopback::parse(std::string_view requestLine)
{
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t space = requestLine.find(' ', start);
        parts.push_back(requestLine.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    if (parts.size() < 2 || parts[0] != "GET")
        return std::nullopt;
    const std::string_view target = parts[1];
    const size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    OAuthResult result;
    const std::string_view query = target.substr(question + 1);
    for (size_t start = 0; start <= query.size();) {
        const size_t amp = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, amp - start);
        start = amp + 1;
        if (piece.empty())
            continue;
        const size_t equals = piece.find('=');
        const std::string name = decodeQueryPart(piece.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : decodeQueryPart(piece.substr(equals + 1));
        if (name == "code")
            result.code = std::move(value);
        else if (name == "error")
            result.error = std::move(value);
        else if (name == "error_description")
            result.errorDescription = std::move(value);
    }
    if (!result.code && !result.error)
        return std::nullopt;
    return result;
}

} // namespace ostrel::data
