#pragma once
// Reads OpenSSH known_hosts lines (plain patterns or "|1|salt|hash" names, optional "@" marker)
// and tells which entries apply to a host and port. Reads no file itself; unreadable lines
// are skipped.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

struct KnownHostEntry {
    std::optional<std::string> marker;      // "@cert-authority", "@revoked", with its "@"
    std::vector<std::string> hostPatterns;  // empty for a hashed line
    std::optional<Bytes> hashSalt;
    std::optional<Bytes> hashValue;
    std::string keyType;
    Bytes keyBytes;
    std::optional<std::string> comment;

    bool operator==(const KnownHostEntry&) const = default;

    bool isHashed() const { return hashSalt.has_value(); }
    // Unpadded base64 of SHA-256 of the key, as OpenSSH shows it after "SHA256:".
    std::string fingerprintSha256() const;
    // "[host]:port" is the name tested for ports other than 22.
    bool matches(std::string_view host, int64_t port) const;
};

namespace KnownHostsParser {
    std::string defaultPath();      // ~/.ssh/known_hosts
    // Throws CancelledError once `cancel` is cancelled, looked at every thousand lines.
    std::vector<KnownHostEntry> parse(std::string_view text, const platform::CancelToken& cancel = {});
    std::optional<KnownHostEntry> parseLine(std::string_view line);
    std::string formatLine(std::string_view host, int64_t port, std::string_view keyType, ByteView keyBytes);
    // The name a host and port are looked up under.
    std::string lookupName(std::string_view host, int64_t port);
} // namespace KnownHostsParser

} // namespace ostrel::sessions
