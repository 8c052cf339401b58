#pragma once
// The verdict on a host key a server presented, against the keys the person trusted. Host,
// key type and fingerprint compare as exact texts.

#include "OstrelData/AuditRows.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

enum class HostKeyVerdict : uint8_t { Trusted, Unknown, Changed };

struct HostKeyCheck {
    HostKeyVerdict verdict = HostKeyVerdict::Unknown;
    std::optional<std::string> previous;   // the trusted fingerprint when Changed
    bool operator==(const HostKeyCheck&) const = default;
};

namespace KnownHosts {
    HostKeyCheck check(const std::vector<data::KnownHostRow>& rows, std::string_view host, int64_t port,
                       std::string_view keyType, std::string_view fingerprint);
} // namespace KnownHosts

} // namespace ostrel::core
