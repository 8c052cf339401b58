#include "OstrelAI/Aws/AwsEventStream.h"

#include "OstrelAI/Core/AiError.h"
#include "OstrelPlatform/Text.h"

#include <array>

namespace ostrel::ai {

namespace AwsEventStream {

namespace {

constexpr size_t PreludeSize = 12;
constexpr size_t CrcSize = 4;

[[noreturn]] void damaged()
{
    throw AiError("Could not reach the provider: the answer was damaged on the way", AiErrorKind::Unavailable);
}

[[noreturn]] void cutOff()
{
    throw AiError("Could not reach the provider: the answer was cut off", AiErrorKind::Unavailable);
}

const std::array<uint32_t, 256>& table()
{
    static const std::array<uint32_t, 256> entries = [] {
        std::array<uint32_t, 256> out{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            out[n] = c;
        }
        return out;
    }();
    return entries;
}

uint32_t u32(ByteView bytes, size_t at)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | uint32_t(bytes[at + 3]);
}

uint16_t u16(ByteView bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::string text(ByteView bytes)
{
    return platform::Text::repairUtf8(asChars(bytes));
}

// The value sizes of the fixed-size header types 0 to 9; 6 and 7 carry their own length.
constexpr int FixedSize[10] = {0, 0, 1, 2, 4, 8, -1, -1, 8, 16};
constexpr uint8_t StringType = 7;

Message decode(ByteView prelude, ByteView rest, size_t headersLength)
{
    const size_t n = rest.size();
    const uint32_t crc = crc32(rest.subspan(0, n - CrcSize), crc32(prelude));
    if (crc != u32(rest, n - CrcSize))
        damaged();
    Message message;
    size_t offset = 0;
    while (offset < headersLength) {
        const size_t nameLength = rest[offset];
        if (offset + nameLength + 2 > headersLength)
            damaged();
        const ByteView name = rest.subspan(offset + 1, nameLength);
        const uint8_t type = rest[offset + 1 + nameLength];
        if (type > 9)
            damaged();
        size_t start = offset + nameLength + 2;
        size_t length;
        if (FixedSize[type] < 0) {
            if (start + 2 > headersLength)
                damaged();
            length = u16(rest, start);
            start += 2;
        } else {
            length = static_cast<size_t>(FixedSize[type]);
        }
        const size_t end = start + length;
        if (end > headersLength)
            damaged();
        if (type == StringType)
            message.headers[text(name)] = text(rest.subspan(start, length));
        offset = end;
    }
    const ByteView payload = rest.subspan(headersLength, n - CrcSize - headersLength);
    message.payload.assign(payload.begin(), payload.end());
    return message;
}

} // namespace

uint32_t crc32(ByteView bytes, uint32_t seed)
{
    const auto& entries = table();
    uint32_t crc = ~seed;
    for (const uint8_t byte : bytes)
        crc = (crc >> 8) ^ entries[(crc ^ byte) & 0xFF];
    return ~crc;
}

std::optional<Message> read(ChunkReader& reader, double idle, const CancelToken& cancel)
{
    const auto prelude = reader.bytes(PreludeSize, idle, cancel);
    if (!prelude)
        return std::nullopt;
    const uint32_t total = u32(*prelude, 0);
    const uint32_t headersLength = u32(*prelude, 4);
    // Checked before anything more is asked of the stream.
    if (total < MinMessage || total > MaxMessage || crc32(ByteView(*prelude).subspan(0, 8)) != u32(*prelude, 8)
        || headersLength > total - MinMessage)
        damaged();
    const auto rest = reader.bytes(total - PreludeSize, idle, cancel);
    if (!rest)
        cutOff();
    return decode(*prelude, *rest, headersLength);
}

} // namespace AwsEventStream

} // namespace ostrel::ai
