#pragma once
// A small encoder of Amazon's event-stream messages for the tests, with zlib computing the
// CRCs, so frames are made without the decoder's own checksum. The frames it makes are also
// read by botocore's parser in the decoder's tests, which checks the encoder itself.

#include "OstrelPlatform/Bytes.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai::testing {

struct EventHeader {
    std::string name;
    uint8_t type = 7;
    Bytes value;                  // as on the wire: with its 2-byte length for types 6 and 7

    static EventHeader string(std::string name, std::string_view text)
    {
        Bytes value{static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
        value.insert(value.end(), text.begin(), text.end());
        return {std::move(name), 7, std::move(value)};
    }
};

inline void putU32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

inline uint32_t zlibCrc(ByteView bytes)
{
    return static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

inline Bytes encodeHeaders(const std::vector<EventHeader>& headers)
{
    Bytes out;
    for (const auto& header : headers) {
        out.push_back(static_cast<uint8_t>(header.name.size()));
        out.insert(out.end(), header.name.begin(), header.name.end());
        out.push_back(header.type);
        out.insert(out.end(), header.value.begin(), header.value.end());
    }
    return out;
}

// A whole message from raw header bytes and a payload; the lengths and CRCs are computed.
inline Bytes encodeMessage(ByteView headerBytes, ByteView payload)
{
    Bytes out;
    putU32(out, static_cast<uint32_t>(16 + headerBytes.size() + payload.size()));
    putU32(out, static_cast<uint32_t>(headerBytes.size()));
    putU32(out, zlibCrc(ByteView(out).subspan(0, 8)));
    out.insert(out.end(), headerBytes.begin(), headerBytes.end());
    out.insert(out.end(), payload.begin(), payload.end());
    putU32(out, zlibCrc(out));
    return out;
}

inline Bytes encodeMessage(const std::vector<EventHeader>& headers, std::string_view payload)
{
    return encodeMessage(encodeHeaders(headers), asBytes(payload));
}

// A ConverseStream event: ":message-type" event, its ":event-type" and a JSON payload.
inline Bytes converseEvent(std::string_view type, std::string_view json)
{
    return encodeMessage({EventHeader::string(":event-type", type), EventHeader::string(":content-type", "application/json"),
                          EventHeader::string(":message-type", "event")},
                         json);
}

} // namespace ostrel::ai::testing
