#pragma once
// The host list's three faces: the indented file text, the compact JSON, and the QR text
// (raw deflate, unpadded URL-safe base64, behind "ostrel-hosts:1:"); and reading either back,
// every entry checked and cleaned, every problem a line for the person. Pure functions.

#include "OstrelTransfer/HostEntry.h"
#include "OstrelPlatform/Bytes.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::transfer {

struct HostParseResult {
    std::vector<HostEntry> hosts;
    std::vector<std::string> problems;
    bool operator==(const HostParseResult&) const = default;
};

namespace HostCodec {
    inline constexpr std::string_view format = "ostrel-hosts";
    inline constexpr std::string_view qrPrefix = "ostrel-hosts:1:";
    inline constexpr size_t maxHosts = 5000;
    inline constexpr size_t maxFileBytes = 2000000;
    inline constexpr size_t maxQrChars = 2800;

    struct Refused {
        std::string reason;
    };

    std::string exportText(const std::vector<HostEntry>& hosts,
                           std::optional<std::chrono::system_clock::time_point> at = std::nullopt);
    HostParseResult parse(std::string_view text);
    std::optional<std::string> toQrText(const std::vector<HostEntry>& hosts);
    // The same from entries already written as compact JSON objects, for callers that try
    // many pages of the same hosts (the QR plan writes each host once).
    std::string compactEntry(const HostEntry& host);
    std::optional<std::string> toQrTextOfEntries(const std::vector<std::string_view>& entries);

    // The steps, for tests.
    std::string quote(std::string_view text);
    std::string timestamp(std::chrono::system_clock::time_point at);
    std::string compact(const std::vector<HostEntry>& hosts);
    std::optional<Bytes> deflate(ByteView bytes);
    std::variant<Bytes, Refused> inflateRaw(ByteView bytes, size_t limit);
    std::variant<HostEntry, Refused> validate(const HostEntry& entry);
} // namespace HostCodec

} // namespace ostrel::transfer
