#include "OstrelTransfer/HostEntry.h"

#include "OstrelPlatform/Unicode.h"

namespace ostrel::transfer {

namespace {

bool same(const std::string& a, const std::string& b)
{
    return a == b || platform::Unicode::nfc(a) == platform::Unicode::nfc(b);
}

bool same(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

} // namespace

bool operator==(const HostEntry& a, const HostEntry& b)
{
    return same(a.name, b.name) && same(a.protocol, b.protocol) && same(a.host, b.host) && a.port == b.port
        && same(a.username, b.username) && same(a.color, b.color) && same(a.folder, b.folder) && same(a.auth, b.auth)
        && a.keepalive == b.keepalive && same(a.proxyType, b.proxyType) && same(a.proxyHost, b.proxyHost)
        && a.proxyPort == b.proxyPort && same(a.proxyUser, b.proxyUser) && same(a.serialPort, b.serialPort)
        && a.baud == b.baud;
}

} // namespace ostrel::transfer
