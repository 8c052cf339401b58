#include "OstrelAppCore/Workspace/KnownHosts.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

bool KnownHosts::sameHost(std::string_view a, std::string_view b)
{
    return a == b || platform::Text::lowercased(a) == platform::Text::lowercased(b);
}

HostKeyCheck KnownHosts::check(const std::vector<data::KnownHostRow>& rows, std::string_view host, int64_t port,
                               std::string_view keyType, std::string_view fingerprint)
{
    const data::KnownHostRow* sameType = nullptr;
    const data::KnownHostRow* otherType = nullptr;
    for (const auto& row : rows) {
        if (row.port != port || !sameHost(row.host, host))
            continue;
        if (row.keyType != keyType) {
            if (!otherType)
                otherType = &row;
            continue;
        }
        if (row.fingerprint == fingerprint)
            return {HostKeyVerdict::Trusted, std::nullopt, std::nullopt};
        if (!sameType)
            sameType = &row;
    }
    if (sameType)
        return {HostKeyVerdict::Changed, sameType->fingerprint, std::nullopt};
    if (otherType)
        return {HostKeyVerdict::Changed, otherType->fingerprint, otherType->keyType};
    return {HostKeyVerdict::Unknown, std::nullopt, std::nullopt};
}

std::vector<std::string> KnownHosts::keyTypes(const std::vector<data::KnownHostRow>& rows, std::string_view host,
                                              int64_t port)
{
    std::vector<std::string> types;
    for (const auto& row : rows)
        if (row.port == port && sameHost(row.host, host) && std::find(types.begin(), types.end(), row.keyType) == types.end())
            types.push_back(row.keyType);
    return types;
}

} // namespace ostrel::core
