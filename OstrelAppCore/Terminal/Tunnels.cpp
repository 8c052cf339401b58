#include "OstrelAppCore/Terminal/Tunnels.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>

namespace ostrel::core {

using sessions::PortForwardKind;
using sessions::PortForwardSpec;

namespace {

// An optional sign, then digits only, within 1..65535.
std::optional<int64_t> port(std::string_view text)
{
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-')
            return std::nullopt;   // never within range
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
        return std::nullopt;
    return value;
}

} // namespace

data::TunnelSpec Tunnels::parse(std::string_view kind, std::string_view listenPort, std::string_view target)
{
    const auto listen = port(platform::Text::trimWhitespace(listenPort));
    if (!listen)
        throw Invalid("The listen port must be 1 to 65535.");
    data::TunnelSpec tunnel;
    tunnel.kind = kind == "remote" || kind == "dynamic" ? std::string(kind) : "local";
    tunnel.bindHost = "127.0.0.1";
    tunnel.bindPort = *listen;
    tunnel.targetHost.reset();
    tunnel.targetPort = 0;
    tunnel.autoStart = false;
    if (tunnel.kind == "dynamic")
        return tunnel;

    const Invalid badTarget("Write the target as host:port, for example localhost:80.");
    const std::string trimmed = platform::Text::trimWhitespace(target);
    const size_t colon = trimmed.rfind(':');
    if (colon == std::string::npos)
        throw badTarget;
    const auto targetPort = port(std::string_view(trimmed).substr(colon + 1));
    if (!targetPort)
        throw badTarget;
    std::string host = trimmed.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || (host.find(':') != std::string::npos && trimmed.front() != '['))
        throw badTarget;
    tunnel.targetHost = host;
    tunnel.targetPort = *targetPort;
    return tunnel;
}

PortForwardSpec Tunnels::forward(const data::TunnelSpec& tunnel)
{
    PortForwardSpec spec;
    spec.kind = tunnel.kind == "remote"    ? PortForwardKind::Remote
              : tunnel.kind == "dynamic" ? PortForwardKind::Dynamic
                                         : PortForwardKind::Local;
    spec.bindHost = tunnel.bindHost.empty() ? std::string(PortForwardSpec::loopback) : tunnel.bindHost;
    spec.bindPort = tunnel.bindPort;
    if (spec.kind != PortForwardKind::Dynamic) {
        spec.targetHost = tunnel.targetHost;
        spec.targetPort = tunnel.targetPort;
    }
    return spec;
}

bool Tunnels::same(const data::TunnelSpec& a, const data::TunnelSpec& b)
{
    if (a.kind != b.kind || a.bindHost != b.bindHost || a.bindPort != b.bindPort)
        return false;
    return a.kind == "dynamic" || (a.targetHost == b.targetHost && a.targetPort == b.targetPort);
}

std::vector<std::string> Tunnels::startSaved(const data::ClientOptions& options, PortForwarder& forwards)
{
    std::vector<PortForwardSpec> running;
    try {
        for (const auto& info : forwards.list()) {
            if (info.isActive)
                running.push_back(info.spec);
        }
    } catch (const std::exception&) {
        // Nothing known to be running: every auto-start tunnel is tried.
    }
    std::vector<std::string> failures;
    for (const auto& tunnel : options.tunnels) {
        if (!tunnel.autoStart)
            continue;
        const PortForwardSpec spec = forward(tunnel);
        if (std::find(running.begin(), running.end(), spec) != running.end())
            continue;
        try {
            forwards.start(spec);
        } catch (const std::exception& error) {
            failures.push_back("Tunnel " + std::to_string(tunnel.bindPort) + " could not start: " + error.what());
        }
    }
    return failures;
}

} // namespace ostrel::core
