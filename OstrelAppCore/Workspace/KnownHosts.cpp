#include "OstrelAppCore/Workspace/KnownHosts.h"

namespace ostrel::core {

HostKeyCheck KnownHosts::check(const std::vector<data::KnownHostRow>& rows, std::string_view host, int64_t port,
                               std::string_view keyType, std::string_view fingerprint)
{
    const data::KnownHostRow* sameType = nullptr;
    for (const auto& row : rows) {
        if (row.host != host || row.port != port || row.keyType != keyType)
            continue;
        if (row.fingerprint == fingerprint)
            return {HostKeyVerdict::Trusted, std::nullopt};
        if (!sameType)
            sameType = &row;
    }
    if (sameType)
        return {HostKeyVerdict::Changed, sameType->fingerprint};
    return {HostKeyVerdict::Unknown, std::nullopt};
}

} // namespace ostrel::core
