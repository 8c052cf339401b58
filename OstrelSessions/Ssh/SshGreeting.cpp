#include "OstrelSessions/Ssh/SshGreeting.h"

#include <algorithm>
#include <string_view>

namespace ostrel::sessions::SshGreeting {

namespace {

constexpr uint8_t KexInit = 20;
constexpr size_t CookieBytes = 16;
// RFC 4253 section 6.1: every implementation handles packets of 35,000 bytes.
constexpr uint32_t MaxPacket = 35000;

uint32_t readU32(ByteView bytes, size_t at)
{
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

std::string_view asText(ByteView bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

Scan scan(ByteView received)
{
    const std::string_view text = asText(received);
    size_t lineStart = 0;
    size_t linesBefore = 0;
    for (;;) {
        const size_t end = text.find('\n', lineStart);
        const std::string_view line = text.substr(lineStart, end == std::string_view::npos ? text.npos : end - lineStart);
        if (line.starts_with("SSH-")) {
            if (end == std::string_view::npos)
                return {line.size() > MaxLineBytes ? Verdict::NotSsh : Verdict::NeedMore, 0};
            if (line.starts_with("SSH-2.0-") || line.starts_with("SSH-1.99-"))
                return {Verdict::Found, lineStart};
            return {Verdict::NotVersion2, 0};
        }
        // Not an identification (or not yet known to be one: fewer than four bytes).
        if (end == std::string_view::npos) {
            if (line.size() > MaxLineBytes || lineStart + line.size() > MaxBytesBefore)
                return {Verdict::NotSsh, 0};
            return {Verdict::NeedMore, 0};
        }
        ++linesBefore;
        lineStart = end + 1;
        if (line.size() > MaxLineBytes || linesBefore > MaxLinesBefore || lineStart > MaxBytesBefore)
            return {Verdict::NotSsh, 0};
    }
}

std::optional<std::vector<std::string>> hostKeyAlgorithms(ByteView received)
{
    const Scan found = scan(received);
    if (found.verdict != Verdict::Found)
        return std::nullopt;
    const size_t lineEnd = asText(received).find('\n', found.start);
    ByteView packet = received.subspan(lineEnd + 1);
    // uint32 packet length, byte padding length, then the payload.
    if (packet.size() < 5)
        return std::nullopt;
    const uint32_t length = readU32(packet, 0);
    const uint8_t padding = packet[4];
    if (length > MaxPacket || length < 1u + padding || packet.size() - 4 < length)
        return std::nullopt;
    ByteView payload = packet.subspan(5, length - 1 - padding);
    if (payload.empty() || payload[0] != KexInit || payload.size() < 1 + CookieBytes)
        return std::nullopt;
    payload = payload.subspan(1 + CookieBytes);
    // Two name-lists: the key-exchange methods, then the host-key algorithms.
    ByteView lists[2];
    for (ByteView& list : lists) {
        if (payload.size() < 4)
            return std::nullopt;
        const uint32_t size = readU32(payload, 0);
        if (size > payload.size() - 4)
            return std::nullopt;
        list = payload.subspan(4, size);
        payload = payload.subspan(4 + size);
    }
    std::vector<std::string> names;
    std::string_view rest = asText(lists[1]);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (comma != 0)
            names.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return names;
}

bool onlyRsaSha2(const std::vector<std::string>& algorithms)
{
    return !algorithms.empty() && std::all_of(algorithms.begin(), algorithms.end(), [](const std::string& name) {
        return name == "rsa-sha2-256" || name == "rsa-sha2-512";
    });
}

} // namespace ostrel::sessions::SshGreeting
