#include "OstrelComplete/Specs/Gzip.h"

#include <zlib.h>

#include <cstring>

namespace ostrel::complete::Gzip {

namespace {

constexpr uint8_t FlagHeaderCrc = 2;
constexpr uint8_t FlagExtra = 4;
constexpr uint8_t FlagName = 8;
constexpr uint8_t FlagComment = 16;
constexpr size_t TrailerSize = 8;

size_t pastZero(std::string_view bytes, size_t position)
{
    const size_t zero = bytes.find('\0', position);
    return zero == std::string_view::npos ? bytes.size() : zero + 1;
}

std::optional<std::string> inflateRaw(std::string_view body)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            return std::nullopt;
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        // All input used and no room asked for: the body ended before its last block.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            return std::nullopt;
        }
    }
    inflateEnd(&stream);
    return out;
}

} // namespace

std::optional<std::string> unpack(std::string_view bytes)
{
    if (bytes.size() < 18 || static_cast<uint8_t>(bytes[0]) != 0x1F || static_cast<uint8_t>(bytes[1]) != 0x8B
        || static_cast<uint8_t>(bytes[2]) != 0x08)
        return std::nullopt;
    const auto flags = static_cast<uint8_t>(bytes[3]);
    size_t position = 10;
    if (flags & FlagExtra)
        position = 12 + (static_cast<uint8_t>(bytes[10]) | (static_cast<size_t>(static_cast<uint8_t>(bytes[11])) << 8));
    if (flags & FlagName)
        position = position < bytes.size() ? pastZero(bytes, position) : position;
    if (flags & FlagComment)
        position = position < bytes.size() ? pastZero(bytes, position) : position;
    if (flags & FlagHeaderCrc)
        position += 2;
    if (position >= bytes.size() - TrailerSize)
        return std::nullopt;
    return inflateRaw(bytes.substr(position, bytes.size() - TrailerSize - position));
}

} // namespace ostrel::complete::Gzip
