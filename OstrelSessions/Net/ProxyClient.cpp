#include "OstrelSessions/Net/ProxyClient.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <charconv>
#include <string_view>
#include <vector>

#include <string.h>

namespace ostrel::sessions {

namespace {

// Wipes a buffer that held a password once it has been sent.
template <class Buffer> struct Wiped {
    Buffer& buffer;
    ~Wiped() { ::explicit_bzero(buffer.data(), buffer.size()); }
};

void appendPort(Bytes& out, int port)
{
    out.push_back(uint8_t((port >> 8) & 0xFF));
    out.push_back(uint8_t(port & 0xFF));
}

void append(Bytes& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

std::string_view first255(const std::optional<std::string>& text)
{
    std::string_view view = text ? std::string_view(*text) : std::string_view();
    return view.substr(0, 255);
}

bool hasUserName(const ProxyLogin& login)
{
    return login.username && !login.username->empty();
}

// A name the request line would carry verbatim: no spaces, control characters or line breaks.
bool isSafeForRequestLine(std::string_view host)
{
    if (host.empty())
        return false;
    for (const unsigned char c : host)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

void ProxyClient::socks4(int fd, const ProxyLogin& login, const std::string& host, int port,
                         Deadline until, const platform::CancelToken& cancel)
{
    Bytes request = {0x04, 0x01};
    appendPort(request, port);
    const std::string_view user = login.username ? std::string_view(*login.username) : std::string_view();
    if (const auto ipv4 = Net::ipv4Bytes(host)) {
        request.insert(request.end(), ipv4->begin(), ipv4->end());
        append(request, user);
        request.push_back(0x00);
    } else {
        request.insert(request.end(), {0x00, 0x00, 0x00, 0x01});
        append(request, user);
        request.push_back(0x00);
        append(request, host);
        request.push_back(0x00);
    }
    Net::writeAll(fd, request, until, cancel);
    const Bytes reply = Net::readExact(fd, 8, until, cancel);
    if (reply[1] == 0x5A)
        return;
    if (reply[1] == 0x5B)
        throw ProxyRefusedError("request rejected or failed");
    throw ProxyRefusedError("the proxy refused (code " + std::to_string(reply[1]) + ")");
}

void ProxyClient::socks5(int fd, const ProxyLogin& login, const std::string& host, int port,
                         Deadline until, const platform::CancelToken& cancel)
{
    // The request is built first, so a name that cannot be sent fails before any byte goes out.
    Bytes request = {0x05, 0x01, 0x00};
    if (const auto ipv4 = Net::ipv4Bytes(host)) {
        request.push_back(0x01);
        request.insert(request.end(), ipv4->begin(), ipv4->end());
    } else if (const auto ipv6 = Net::ipv6Bytes(host)) {
        request.push_back(0x04);
        request.insert(request.end(), ipv6->begin(), ipv6->end());
    } else {
        if (host.size() > 255)
            throw ProxyRefusedError("the host name is too long for SOCKS5");
        request.push_back(0x03);
        request.push_back(uint8_t(host.size()));
        append(request, host);
    }
    appendPort(request, port);

    const bool withLogin = hasUserName(login);
    Net::writeAll(fd, withLogin ? Bytes{0x05, 0x02, 0x00, 0x02} : Bytes{0x05, 0x01, 0x00}, until, cancel);
    const Bytes choice = Net::readExact(fd, 2, until, cancel);
    if (choice[0] != 0x05)
        throw ProxyRefusedError("it is not a SOCKS5 proxy");
    if (choice[1] == 0x02) {
        if (!withLogin)
            throw ProxyRefusedError("the proxy wants a user name and password");
        const std::string_view user = first255(login.username);
        const std::string_view password = first255(login.password);
        Bytes signIn = {0x01, uint8_t(user.size())};
        Wiped<Bytes> wipe{signIn};
        append(signIn, user);
        signIn.push_back(uint8_t(password.size()));
        append(signIn, password);
        Net::writeAll(fd, signIn, until, cancel);
        const Bytes status = Net::readExact(fd, 2, until, cancel);
        if (status[1] != 0x00)
            throw ProxyRefusedError("the proxy did not accept the user name and password");
    } else if (choice[1] != 0x00) {
        throw ProxyRefusedError("the proxy accepts none of the sign-in methods offered");
    }

    Net::writeAll(fd, request, until, cancel);
    const Bytes reply = Net::readExact(fd, 4, until, cancel);
    if (reply[1] != 0x00)
        throw ProxyRefusedError(socks5Reason(reply[1]));
    switch (reply[3]) {
    case 0x01:
        Net::readExact(fd, 6, until, cancel);
        break;
    case 0x03: {
        const Bytes length = Net::readExact(fd, 1, until, cancel);
        Net::readExact(fd, size_t(length[0]) + 2, until, cancel);
        break;
    }
    case 0x04:
        Net::readExact(fd, 18, until, cancel);
        break;
    default:
        throw ProxyRefusedError("the proxy sent an answer that makes no sense");
    }
}

std::string ProxyClient::socks5Reason(uint8_t code)
{
    switch (code) {
    case 1: return "general failure";
    case 2: return "the proxy's rules do not allow this connection";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "the connection timed out";
    case 7: return "the proxy does not support this command";
    case 8: return "the proxy does not support this kind of address";
    default: return "the proxy refused (code " + std::to_string(code) + ")";
    }
}

namespace {

struct StatusLine {
    std::string version;
    int code = 0;
    std::string rest;               // the status line after its first part and one character
};

std::optional<StatusLine> parseStatusLine(const std::string& header)
{
    std::string_view text = header;
    std::string_view line;
    while (!text.empty()) {
        const size_t end = text.find("\r\n");
        line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
        if (!line.empty())
            break;
    }
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (parts.size() < 3 && at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at >= line.size())
            break;
        if (parts.size() == 2) {
            parts.push_back(line.substr(at));
            break;
        }
        const size_t end = std::min(line.find(' ', at), line.size());
        parts.push_back(line.substr(at, end - at));
        at = end;
    }
    if (parts.size() < 2 || parts[0].substr(0, 5) != "HTTP/")
        return std::nullopt;
    StatusLine status;
    const auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), status.code);
    if (error != std::errc() || end != parts[1].data() + parts[1].size())
        return std::nullopt;
    status.version = std::string(parts[0]);
    const size_t afterFirst = size_t(parts[0].data() - line.data()) + parts[0].size() + 1;
    status.rest = afterFirst < line.size() ? std::string(line.substr(afterFirst)) : std::string();
    return status;
}

} // namespace

void ProxyClient::http(int fd, const ProxyLogin& login, const std::string& host, int port,
                       Deadline until, const platform::CancelToken& cancel)
{
    if (!isSafeForRequestLine(host))
        throw ProxyRefusedError("the host name cannot be sent to an HTTP proxy");
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host)
        + ":" + std::to_string(port);
    std::string request;
    Wiped<std::string> wipe{request};
    if (hasUserName(login)) {
        // Appended piece by piece into reserved buffers, so no unwiped copy of the secret stays.
        std::string credentials;
        Wiped<std::string> wipeCredentials{credentials};
        const std::string_view password = login.password ? std::string_view(*login.password) : std::string_view();
        credentials.reserve(login.username->size() + password.size() + 1);
        credentials.append(*login.username).append(":").append(password);
        std::string encoded = platform::Crypto::base64(asBytes(credentials));
        Wiped<std::string> wipeEncoded{encoded};
        request.reserve(2 * authority.size() + encoded.size() + 80);
        request.append("CONNECT ").append(authority).append(" HTTP/1.1\r\nHost: ").append(authority);
        request.append("\r\nProxy-Authorization: Basic ").append(encoded).append("\r\n\r\n");
    } else {
        request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    }
    Net::writeAll(fd, asBytes(request), until, cancel);

    const uint8_t terminator[] = {0x0D, 0x0A, 0x0D, 0x0A};
    const Bytes answer = Net::readUntil(fd, terminator, 16384, until, cancel);
    const std::string header = platform::Text::repairUtf8(toString(answer));
    const auto status = parseStatusLine(header);
    if (!status)
        throw ProxyRefusedError("it is not an HTTP proxy");
    if (status->code >= 200 && status->code <= 299)
        return;
    if (status->code == 407)
        throw ProxyRefusedError("the proxy wants a user name and password (407)");
    throw ProxyRefusedError("the proxy answered " + status->rest);
}

} // namespace ostrel::sessions
