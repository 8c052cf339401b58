#include "OstrelSessions/Ssh/SshOptions.h"

#include <fmt/format.h>

namespace ostrel::sessions {

std::string SshPrivateKey::description() const
{
    return "PrivateKey(" + keyPath.value_or("inline") + ")";
}

namespace {

struct Describe {
    std::string operator()(const PasswordAuth&) const { return "Password(***)"; }
    std::string operator()(const PrivateKeyAuth& a) const { return a.key.description(); }
    std::string operator()(const KeyboardInteractiveAuth&) const { return "KeyboardInteractive"; }
    std::string operator()(const AgentAuth&) const { return "Agent"; }
};

} // namespace

std::string description(const SshAuth& auth)
{
    return std::visit(Describe{}, auth);
}

std::string_view toString(SshProxyType type)
{
    switch (type) {
    case SshProxyType::Socks4: return "socks4";
    case SshProxyType::Socks5: return "socks5";
    case SshProxyType::Http: return "http";
    }
    return "";
}

std::optional<SshProxyType> parseSshProxyType(std::string_view text)
{
    for (SshProxyType type : {SshProxyType::Socks4, SshProxyType::Socks5, SshProxyType::Http})
        if (text == toString(type))
            return type;
    return std::nullopt;
}

std::string SshProxy::description() const
{
    // The type texts are lower-case ASCII, so capitalising the first letter is enough.
    std::string name(toString(type));
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return fmt::format("{} proxy {}:{}", name, host, port);
}

SshOptions::SshOptions(std::string host, std::string username)
    : host(std::move(host)), username(std::move(username))
{
}

SshOptions SshOptions::jumping(const std::optional<SshOptions>& through) const
{
    SshOptions copy = *this;
    if (through)
        copy.jumpHost.emplace(*through);
    else
        copy.jumpHost.reset();
    return copy;
}

} // namespace ostrel::sessions
