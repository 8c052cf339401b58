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

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

namespace ostrel::data {

namespace {

constexpr int PollMilliseconds = 50;
// A browser sends its whole request at once; a caller gets this long for all of it, and this
// long for its first byte.
constexpr auto RequestLimit = std::chrono::seconds(5);
constexpr auto FirstByteLimit = std::chrono::seconds(1);
// Connections taken from the queue in one pass, so a caller that connects as fast as it can
// cannot push a browser's connection out before it has been read.
constexpr size_t AcceptsPerPass = 8;
// After the page is sent, what else the browser sent is read and dropped for at most this long
// and this much, so closing does not reset the connection under the page.
constexpr auto DrainLimit = std::chrono::milliseconds(500);
constexpr size_t DrainBytes = 65536;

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
        const int high = platform::Text::hexDigitValue(spaced[i + 1]);
        const int low = platform::Text::hexDigitValue(spaced[i + 2]);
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

// The page fits the socket's send buffer, so it never waits; a caller that reads nothing loses
// what did not fit.
void sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// Reads and drops what is left of a request, within DrainLimit and DrainBytes.
void drain(int fd)
{
    const auto until = platform::Clock::now() + DrainLimit;
    char discard[4096];
    size_t dropped = 0;
    while (dropped < DrainBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::Clock::now()).count();
        pollfd watch{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left)) <= 0)
            return;
        const ssize_t got = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return;
        dropped += static_cast<size_t>(got);
    }
}

// Compares in time independent of where the texts differ.
bool sameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char differs = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differs |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differs == 0;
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

// One connection: its request being read, or, once answered, what else it sends being dropped
// until it closes, DrainBytes have come or its deadline passes.
struct OAuthLoopback::Caller {
    int fd;
    platform::Deadline deadline;
    std::string received;
    bool answered = false;
    size_t dropped = 0;
    platform::Deadline lineDeadline;   // the first byte's deadline until one has come
};

OAuthLoopback::OAuthLoopback(Token, int fd, uint16_t port)
    : m_fd(fd), m_port(port), m_state(Base64Url::encode(platform::Crypto::randomBytes(32)))
{
}

OAuthLoopback::~OAuthLoopback()
{
    stop();
}

std::shared_ptr<OAuthLoopback> OAuthLoopback::start(const std::optional<std::vector<uint16_t>>& ports)
{
    const std::vector<uint16_t> candidates =
        ports ? *ports : std::vector<uint16_t>(std::begin(defaultPorts), std::end(defaultPorts));
    for (const uint16_t port : candidates) {
        // Non-blocking: the wait accepts whatever is queued each time the socket is readable.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    return "http://127.0.0.1:" + std::to_string(m_port) + "/?state=" + m_state;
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
    std::vector<Caller> callers;
    struct CloseAll {
        std::vector<Caller>& callers;
        ~CloseAll()
        {
            for (const auto& caller : callers)
                ::close(caller.fd);
        }
    } closeAll{callers};
    while (platform::Clock::now() < deadline && !isClosed() && !cancel.isCancelled()) {
        std::vector<pollfd> watch{{m_fd, POLLIN, 0}};
        for (const auto& caller : callers)
            watch.push_back({caller.fd, POLLIN, 0});
        if (::poll(watch.data(), watch.size(), PollMilliseconds) < 0 && errno != EINTR)
            break;
        const auto now = platform::Clock::now();
        for (size_t i = 0, at = 1; i < callers.size(); ++at) {
            const bool readable = at < watch.size() && watch[at].revents != 0;
            const std::optional<OAuthResult> found = readable ? read(callers[i]) : std::nullopt;
            if (found) {
                if (callers[i].fd >= 0)
                    drain(callers[i].fd);
                return *found;
            }
            if (callers[i].fd < 0 || now >= callers[i].deadline
                || (callers[i].received.empty() && !callers[i].answered && now >= callers[i].lineDeadline)) {
                if (callers[i].fd >= 0)
                    ::close(callers[i].fd);
                callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
        // Last, as it reorders the callers the poll's answers belong to.
        if (watch[0].revents & POLLIN) {
            if (const auto found = accept(callers))
                return *found;
        }
    }
    if (isClosed() || cancel.isCancelled())
        throw CancelledError("The sign-in was cancelled.");
    throw TimeoutError("The sign-in timed out.");
}

// Another local account can connect too, and as often as it likes, with requests of its own
// that carry a wrong state. A newcomer takes the slot of the oldest caller already answered
// (only ever one with a wrong state: the right one ends the wait), else of the oldest caller
// still without its whole request line; what a caller sent before it was accepted is read at
// once, so a browser's request is answered as it arrives.
std::optional<OAuthResult> OAuthLoopback::accept(std::vector<Caller>& callers) const
{
    for (size_t taken = 0; taken < AcceptsPerPass; ++taken) {
        const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0)
            return std::nullopt;
        if (callers.size() >= maxCallers) {
            // An answered caller has nothing more to give, so it goes first: a browser that has
            // connected but not yet sent its line is never pushed out by callers already refused.
            auto yielding = std::find_if(callers.begin(), callers.end(), [](const Caller& c) { return c.answered; });
            if (yielding == callers.end())
                yielding = callers.begin();
            if (yielding->fd >= 0)
                ::close(yielding->fd);
            callers.erase(yielding);
        }
        const auto now = platform::Clock::now();
        callers.push_back({connection, now + RequestLimit, {}, false, 0, now + FirstByteLimit});
        if (auto found = read(callers.back())) {
            if (callers.back().fd >= 0)
                drain(callers.back().fd);
            return found;
        }
        if (callers.back().fd < 0)
            callers.pop_back();
    }
    return std::nullopt;
}

std::optional<OAuthResult> OAuthLoopback::read(Caller& caller) const
{
    char buffer[4096];
    const size_t room = caller.answered ? sizeof buffer : requestLineLimit - caller.received.size();
    const ssize_t got = ::recv(caller.fd, buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return std::nullopt;
    if (caller.answered) {
        caller.dropped += got > 0 ? static_cast<size_t>(got) : 0;
        if (got <= 0 || caller.dropped >= DrainBytes) {
            ::close(caller.fd);
            caller.fd = -1;
        }
        return std::nullopt;
    }
    if (got > 0)
        caller.received.append(buffer, static_cast<size_t>(got));
    const bool whole = got <= 0 || caller.received.find('\n') != std::string::npos
        || caller.received.size() >= requestLineLimit;
    if (!whole)
        return std::nullopt;
    std::optional<OAuthResult> found = parse(requestLine(caller.received));
    if (found && !(found->state && sameText(*found->state, m_state)))
        found.reset();
    answer(caller.fd, found);
    caller.answered = true;
    caller.deadline = std::min(caller.deadline, platform::Clock::now() + DrainLimit);
    if (got <= 0) {
        ::close(caller.fd);
        caller.fd = -1;
    }
    return found;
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
}

std::string OAuthLoopback::requestLine(std::string_view received)
{
    received = received.substr(0, std::min(received.size(), requestLineLimit));
    std::string line = platform::Text::repairUtf8(received.substr(0, std::min(received.find('\n'), received.size())));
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
        else if (name == "state")
            result.state = std::move(value);
    }
    if (!result.code && !result.error)
        return std::nullopt;
    return result;
}

} // namespace ostrel::data
