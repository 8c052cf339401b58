#include "OstrelSessions/Ssh/PortForwardSpec.h"

#include <fmt/format.h>

#include <vector>

namespace ostrel::sessions {

std::string_view toString(PortForwardKind kind)
{
    switch (kind) {
    case PortForwardKind::Local: return "local";
    case PortForwardKind::Remote: return "remote";
    case PortForwardKind::Dynamic: return "dynamic";
    }
    return "";
}

std::optional<PortForwardKind> parsePortForwardKind(std::string_view text)
{
    for (PortForwardKind kind : {PortForwardKind::Local, PortForwardKind::Remote,
                                 PortForwardKind::Dynamic})
        if (text == toString(kind))
            return kind;
    return std::nullopt;
}

std::string PortForwardSpec::description() const
{
    if (kind == PortForwardKind::Dynamic)
        return fmt::format("D {}:{}", bindHost, bindPort);
    return fmt::format("{} {}:{} -> {}:{}", kind == PortForwardKind::Local ? "L" : "R",
                       bindHost, bindPort, targetHost.value_or(""), targetPort);
}

namespace {

constexpr size_t npos = std::string_view::npos;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !isSpace(text[i]))
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// The last ':' at bracket depth 0 at or before `from`; brackets keep IPv6 colons in.
size_t lastTopLevelColon(std::string_view text, size_t from)
{
    int depth = 0;
    for (size_t i = from + 1; i-- > 0;) {
        if (text[i] == ']')
            ++depth;
        else if (text[i] == '[')
            --depth;
        else if (text[i] == ':' && depth == 0)
            return i;
    }
    return npos;
}

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

std::string stripBrackets(std::string_view host)
{
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    return std::string(host);
}

int64_t parsePort(std::string_view portText, std::string_view whole)
{
    int64_t value = 0;
    bool valid = !portText.empty();
    for (char c : portText) {
        if (c < '0' || c > '9' || value > 65535) {
            valid = false;
            break;
        }
        value = value * 10 + (c - '0');
    }
    if (!valid || value >= 65536)
        throw PortForwardFormatError(quoted(whole) + " has an invalid port " + quoted(portText) + ".");
    return value;
}

struct HostPort {
    std::optional<std::string> host;
    int64_t port = 0;
};

HostPort splitHostPort(std::string_view part, std::string_view whole)
{
    HostPort out;
    std::string_view portText = part;
    if (!part.empty()) {
        const size_t colon = lastTopLevelColon(part, part.size() - 1);
        if (colon != npos) {
            out.host = stripBrackets(part.substr(0, colon));
            portText = part.substr(colon + 1);
        }
    }
    out.port = parsePort(portText, whole);
    return out;
}

} // namespace

PortForwardSpec PortForwardSpec::parse(PortForwardKind kind, std::string_view text)
{
    const std::vector<std::string_view> parts = words(text);
    const bool dynamic = kind == PortForwardKind::Dynamic;
    std::string_view listening;
    std::optional<std::string_view> target;

    if (parts.size() == 1 && dynamic) {
        listening = parts[0];
    } else if (parts.size() == 1) {
        const std::string_view word = parts[0];
        const size_t last = lastTopLevelColon(word, word.size() - 1);
        const size_t second = (last == npos || last == 0) ? npos : lastTopLevelColon(word, last - 1);
        if (second == npos)
            throw PortForwardFormatError(
                quoted(text) + " is not a port forward; expected [bind:]port:host:hostport.");
        listening = word.substr(0, second);
        target = word.substr(second + 1);
    } else if (parts.size() == 2 && !dynamic) {
        listening = parts[0];
        target = parts[1];
    } else {
        throw PortForwardFormatError(quoted(text) + " is not a valid port forward.");
    }

    PortForwardSpec spec;
    spec.kind = kind;
    HostPort bind = splitHostPort(listening, text);
    if (!bind.host) {
        spec.bindHost = std::string(loopback);
    } else if (bind.host->empty()) {
        // An open SOCKS server with no sign-in must not appear on every interface by
        // accident: an empty bind host keeps a dynamic forward on loopback; "*" or an
        // address is still honoured.
        spec.bindHost = dynamic ? std::string(loopback) : "0.0.0.0";
    } else if (*bind.host == "*") {
        spec.bindHost = "0.0.0.0";
    } else {
        spec.bindHost = *bind.host;
    }
    spec.bindPort = bind.port;
    if (target) {
        HostPort to = splitHostPort(*target, text);
        if (!to.host || to.host->empty())
            throw PortForwardFormatError(quoted(text) + " is missing the destination host.");
        spec.targetHost = to.host;
        spec.targetPort = to.port;
    }
    return spec;
}

} // namespace ostrel::sessions
