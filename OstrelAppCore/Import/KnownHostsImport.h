#pragma once
// Offers the host keys of a known_hosts file for trust in the vault: one candidate per host,
// port and key type, marked new, already trusted or different from the key the vault trusts.
// Hashed lines can only be matched against names the vault already has. Caller's thread.

#include "OstrelAppCore/Workspace/KnownHosts.h"
#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelSessions/Import/KnownHostsParser.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::core {

class Workspace;

struct KnownHostCandidate {
    struct Differs {
        std::string previous;
        std::string previousType;   // set when the trusted key is of another type
        bool operator==(const Differs&) const = default;
    };
    struct New {
        bool operator==(const New&) const = default;
    };
    struct Trusted {
        bool operator==(const Trusted&) const = default;
    };
    using State = std::variant<Differs, New, Trusted>;

    std::string host;
    int64_t port = 22;
    std::string keyType;
    std::string fingerprint;    // unpadded base64 of SHA-256
    State state = New{};

    bool operator==(const KnownHostCandidate&) const = default;
    std::string id() const;       // "host|port|type"
    std::string address() const;  // "host", or "host:port" off port 22
    bool isNew() const { return std::holds_alternative<New>(state); }
    bool isTrusted() const { return std::holds_alternative<Trusted>(state); }
};

using HostKeyCheckFunction =
    std::function<HostKeyCheck(const std::string& host, int64_t port, const std::string& keyType, const std::string& fingerprint)>;

namespace KnownHostsImport {
    // Nothing for a missing, unreadable or oversized file. Both throw CancelledError soon after
    // `cancel` is cancelled.
    std::vector<sessions::KnownHostEntry> read(const std::string& path, const platform::CancelToken& cancel = {});
    std::vector<KnownHostCandidate> candidates(const std::vector<sessions::KnownHostEntry>& entries,
                                               const std::vector<std::pair<std::string, int64_t>>& savedHosts,
                                               const HostKeyCheckFunction& check,
                                               const platform::CancelToken& cancel = {});
    // KnownHosts::check against `trusted`, each host's rows found by its name rather than by a
    // walk through every trusted key, so checking a file's keys is not their count times the
    // vault's.
    HostKeyCheckFunction checkAgainst(std::vector<data::KnownHostRow> trusted);
    // The keys to trust of these, those already trusted passed over. `carryOn` is told the
    // count done and the total as it goes; false stops, and nothing is returned.
    std::optional<std::vector<HostKeyToTrust>> toTrust(const std::vector<KnownHostCandidate>& candidates,
                                                       const std::function<bool(size_t done, size_t total)>& carryOn = {});
    // Trusts them in one vault edit; the number trusted, none when the edit failed.
    int64_t run(const std::vector<KnownHostCandidate>& candidates, Workspace& workspace);
    // The algorithm name inside the key blob wins over the type word of the line.
    std::string keyType(ByteView keyBytes, const std::string& fallback);
} // namespace KnownHostsImport

} // namespace ostrel::core
