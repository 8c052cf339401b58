#pragma once
// The verdict on a host key a server presented, against the keys the person trusted. Host
// names compare without letter case, as names on the network do; key type and fingerprint
// compare as exact texts. A host known under other key types is not new: a key
// of a type the vault does not hold for it is a changed key.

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
    std::optional<std::string> previous;       // the trusted fingerprint when Changed
    std::optional<std::string> previousType;   // its key type, when that is another type
    bool operator==(const HostKeyCheck&) const = default;
};

// A host key the person chose to trust.
struct HostKeyToTrust {
    std::string host;
    int64_t port = 22;
    std::string keyType;
    std::string fingerprint;
    bool operator==(const HostKeyToTrust&) const = default;
};

namespace KnownHosts {
    // The one letter-case rule for host names, wherever known hosts are compared.
    bool sameHost(std::string_view a, std::string_view b);
    HostKeyCheck check(const std::vector<data::KnownHostRow>& rows, std::string_view host, int64_t port,
                       std::string_view keyType, std::string_view fingerprint);
    // The key types trusted for this host and port, in the order they were trusted.
    std::vector<std::string> keyTypes(const std::vector<data::KnownHostRow>& rows, std::string_view host, int64_t port);
    // Trusts each key in place of any trusted for its host, port and type: the other rows keep
    // their order and the keys come after them in theirs, the last of two for the same host,
    // port and type winning. One pass over the rows and one over the keys, whatever their
    // numbers (an import brings thousands).
    void trust(std::vector<data::KnownHostRow>& rows, const std::vector<HostKeyToTrust>& keys);
} // namespace KnownHosts

} // namespace ostrel::core
