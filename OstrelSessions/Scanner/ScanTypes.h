#pragma once
// The values a LAN scan works with: one IPv4 address, one SSH server found, the progress of a
// run, and the one error that reading a scope or port list can raise.

#include "OstrelPlatform/Error.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions {

// One IPv4 address, the first octet in the most significant byte, so addresses order
// numerically.
struct ScanAddress {
    uint32_t value = 0;

    ScanAddress() = default;
    explicit ScanAddress(uint32_t number) : value(number) {}
    // Dotted-quad text: four pieces of one to three ASCII digits, each at most 255 (leading
    // zeros allowed); anything else is none.
    static std::optional<ScanAddress> parse(std::string_view text);
    // The dotted quad without leading zeros.
    std::string description() const;

    auto operator<=>(const ScanAddress&) const = default;
};

struct ScanHit {
    ScanAddress address;
    int64_t port = 0;
    std::string banner;                     // begins with "SSH-", trimmed of CR and spaces
    std::string system;                     // empty when no rule matched
    std::optional<std::string> hostName;    // the reverse name
    std::optional<std::string> keyType;     // both or neither with fingerprint
    std::optional<std::string> fingerprint; // unpadded base64 of SHA-256 of the key blob

    bool operator==(const ScanHit&) const = default;
};

struct ScanProgress {
    int64_t done = 0;
    int64_t total = 0;
    int64_t found = 0;
    bool operator==(const ScanProgress&) const = default;
};

// A scope or port text that cannot be read or asks too much (Format), or an address outside
// the private ranges (NotPrivate). what() is the sentence shown.
class LanScanError : public ostrel::Error {
public:
    enum class Kind : uint8_t { Format, NotPrivate };
    LanScanError(Kind kind, const std::string& sentence) : Error(sentence), m_kind(kind) {}
    Kind kind() const { return m_kind; }
    bool operator==(const LanScanError& other) const
    {
        return m_kind == other.m_kind && std::string_view(what()) == other.what();
    }

private:
    Kind m_kind;
};

} // namespace ostrel::sessions
