#pragma once
// Amazon's binary event-stream encoding ("application/vnd.amazon.eventstream"), read one message
// at a time from a streamed body. Each message is a 12-byte prelude (total length, headers
// length, prelude CRC), the headers, the payload and a CRC of everything before it. The framing
// is checked before more is read, so a garbled prelude never asks for a large read; only string
// headers are kept, the payload is handed out untouched. Knows nothing of what the messages mean.

#include "OstrelAI/Http/ChunkReader.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ostrel::ai {

namespace AwsEventStream {
    inline constexpr uint32_t MinMessage = 16;
    inline constexpr uint32_t MaxMessage = 16u << 20;

    struct Message {
        std::map<std::string, std::string> headers;   // string headers only; a repeated name keeps the later value
        Bytes payload;
        bool operator==(const Message&) const = default;
    };

    // The next message, or none when the body ends cleanly between two messages. Fails with
    // AiError (unavailable) for a damaged or cut-off message; the reader is spent after that.
    std::optional<Message> read(ChunkReader& reader, double idle, const CancelToken& cancel);

    // The reflected CRC-32 of zlib and IEEE 802.3; passing an earlier result as the seed
    // continues it over more bytes.
    uint32_t crc32(ByteView bytes, uint32_t seed = 0);
} // namespace AwsEventStream

} // namespace ostrel::ai
