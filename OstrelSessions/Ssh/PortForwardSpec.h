#pragma once
// A port forward as asked for (kind, where it listens, where it leads), its one-line text,
// and the parser for forward arguments in the OpenSSH client's syntax
// ("[bind:]port:host:hostport", or the listening port and target as two words).

#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions {

enum class PortForwardKind : uint8_t { Local, Remote, Dynamic };

std::string_view toString(PortForwardKind kind);
std::optional<PortForwardKind> parsePortForwardKind(std::string_view text);

class PortForwardFormatError : public Error {
public:
    explicit PortForwardFormatError(const std::string& message) : Error(message) {}
    std::string message() const { return what(); }
    bool operator==(const PortForwardFormatError& other) const { return message() == other.message(); }
};

struct PortForwardSpec {
    static constexpr std::string_view loopback = "127.0.0.1";

    PortForwardKind kind = PortForwardKind::Local;
    std::string bindHost;
    int64_t bindPort = 0;                   // 0 lets the listening side choose
    std::optional<std::string> targetHost;  // absent for dynamic forwards
    int64_t targetPort = 0;

    // "L bind:port -> host:port", "R ...", "D bind:port"; IPv6 without brackets.
    std::string description() const;
    bool operator==(const PortForwardSpec&) const = default;

    // Throws PortForwardFormatError whose message quotes the argument as given.
    static PortForwardSpec parse(PortForwardKind kind, std::string_view text);
};

} // namespace ostrel::sessions
