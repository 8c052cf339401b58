#include "OstrelAppCore/Workspace/KnownHosts.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <unordered_map>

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

void KnownHosts::trust(std::vector<data::KnownHostRow>& rows, const std::vector<HostKeyToTrust>& keys)
{
    // One name per host, port and type, under the letter-case rule of sameHost.
    const auto slot = [](std::string_view host, int64_t port, std::string_view keyType) {
        std::string name = platform::Text::lowercased(host);
        name += '\0';
        name += std::to_string(port);
        name += '\0';
        name += keyType;
        return name;
    };
    std::unordered_map<std::string, size_t> last;
    last.reserve(keys.size());
    for (size_t index = 0; index < keys.size(); ++index)
        last[slot(keys[index].host, keys[index].port, keys[index].keyType)] = index;
    std::erase_if(rows, [&](const data::KnownHostRow& row) { return last.contains(slot(row.host, row.port, row.keyType)); });
    rows.reserve(rows.size() + last.size());
    for (size_t index = 0; index < keys.size(); ++index) {
        const auto& key = keys[index];
        if (last.at(slot(key.host, key.port, key.keyType)) == index)
            rows.push_back(data::KnownHostRow{data::Guid::random(), key.host, key.port, key.keyType, key.fingerprint});
    }
}

} // namespace ostrel::core
