#include "OstrelPairing/Wire.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <cstdlib>
#include <sodium.h>

namespace ostrel::pairing {

namespace Wire {

Bytes frame(ByteView body)
{
    Bytes out = be32(static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes body(uint8_t type, ByteView payload)
{
    Bytes out;
    out.reserve(payload.size() + 1);
    out.push_back(type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void writeBody(ByteStream& stream, ByteView body, const platform::CancelToken& cancel)
{
    stream.write(frame(body), cancel);
}

Bytes readBody(ByteStream& stream, size_t max, const platform::CancelToken& cancel)
{
    const size_t length = readBE32(stream.read(4, cancel));
    if (length == 0)
        throw TransferException(TransferError::badMessage);
    // No frame of a vault is that long (a large vault is many chunks): the peer sent something
    // this side can't read, which the case's own sentence about the vault's size would hide.
    if (length > max)
        throw TransferException(TransferError::tooLarge, Words::forError(TransferError::badMessage));
    return stream.read(length, cancel);
}

Bytes errBody(TransferError error)
{
    return {err, static_cast<uint8_t>(error)};
}

std::optional<TransferError> isErr(ByteView body)
{
    if (body.size() != 2 || body[0] != err)
        return std::nullopt;
    const auto error = transferErrorFromRaw(body[1]);
    if (!error || *error == TransferError::none)
        return TransferError::badMessage;
    return error;
}

void throwIfErr(ByteView body)
{
    if (const auto error = isErr(body))
        throw TransferException(*error);
}

Bytes be64(uint64_t value)
{
    Bytes out(8);
    for (int i = 7; i >= 0; --i, value >>= 8)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    return out;
}

Bytes be32(uint32_t value)
{
    Bytes out(4);
    for (int i = 3; i >= 0; --i, value >>= 8)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    return out;
}

uint64_t readBE64(ByteView bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8 && i < bytes.size(); ++i)
        value = value << 8 | bytes[i];
    return value;
}

uint32_t readBE32(ByteView bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
        value = value << 8 | bytes[i];
    return value;
}

bool constantTimeEquals(ByteView a, ByteView b)
{
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes nameBytes(const std::optional<std::string>& name)
{
    if (!name)
        return {};
    const ByteView bytes = asBytes(*name);
    size_t cut = bytes.size();
    if (cut > maxNameBytes) {
        cut = maxNameBytes;
        while (cut > 0 && (bytes[cut] & 0xC0) == 0x80)
            --cut;
    }
    return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut));
}

std::string cleanName(ByteView bytes)
{
    std::u32string scalars = platform::Unicode::scalars(platform::Text::repairUtf8(toString(bytes)));
    for (char32_t& c : scalars)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))   // the control characters (Cc)
            c = U' ';
    size_t first = 0, last = scalars.size();
    while (first < last && (scalars[first] == U' ' || scalars[first] == U'\t'))
        ++first;
    while (last > first && (scalars[last - 1] == U' ' || scalars[last - 1] == U'\t'))
        --last;
    if (first == last)
        return "Unnamed PC";
    return platform::Unicode::utf8(std::u32string_view(scalars).substr(first, last - first));
}

std::string normalizeAccount(std::string_view accountId)
{
    return platform::Text::lowercased(platform::Text::trimWhitespaceAndNewlines(accountId));
}

Bytes accountTag(std::string_view accountId, ByteView destinationNonce)
{
    Bytes message(accountLabel.begin(), accountLabel.end());
    message.insert(message.end(), destinationNonce.begin(), destinationNonce.end());
    return platform::Crypto::hmacSha256(asBytes(normalizeAccount(accountId)), message);
}

} // namespace Wire

namespace Handshake {

Bytes hello(const std::optional<Bytes>& sessionTag, ByteView destinationNonce, std::string_view accountId,
            std::string_view deviceName)
{
    if ((sessionTag && sessionTag->size() != 8) || destinationNonce.size() != 16)
        std::abort();   // the callers make these; any other length is a programming error
    const Bytes name = Wire::nameBytes(std::string(deviceName));
    Bytes out;
    out.reserve(59 + name.size());
    out.push_back(Wire::hello);
    out.push_back(Wire::version);
    if (sessionTag)
        out.insert(out.end(), sessionTag->begin(), sessionTag->end());
    else
        out.insert(out.end(), 8, 0);
    out.insert(out.end(), destinationNonce.begin(), destinationNonce.end());
    const Bytes tag = Wire::accountTag(accountId, destinationNonce);
    out.insert(out.end(), tag.begin(), tag.end());
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

Bytes helloOk(ByteView originNonce, std::string_view deviceName)
{
    if (originNonce.size() != 16)
        std::abort();
    const Bytes name = Wire::nameBytes(std::string(deviceName));
    Bytes out;
    out.reserve(19 + name.size());
    out.push_back(Wire::helloOk);
    out.push_back(Wire::version);
    out.insert(out.end(), originNonce.begin(), originNonce.end());
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

namespace {

// Type byte, version byte, `fixed` bytes of fields, then the name length and the name.
ByteView checkLayout(ByteView body, uint8_t type, size_t fixed)
{
    const size_t lengthAt = 2 + fixed;
    if (body.size() <= lengthAt || body[0] != type || body[lengthAt] > Wire::maxNameBytes
        || body.size() != lengthAt + 1 + body[lengthAt])
        throw TransferException(TransferError::badMessage);
    if (body[1] != Wire::version)
        throw TransferException(TransferError::versionMismatch);
    return body.subspan(2, fixed);
}

} // namespace

Hello parseHello(ByteView body)
{
    const ByteView fields = checkLayout(body, Wire::hello, 56);
    return {Bytes(fields.begin(), fields.begin() + 8), Bytes(fields.begin() + 8, fields.begin() + 24),
            Bytes(fields.begin() + 24, fields.end()), Wire::cleanName(body.subspan(59))};
}

HelloOk parseHelloOk(ByteView body)
{
    const ByteView fields = checkLayout(body, Wire::helloOk, 16);
    return {Bytes(fields.begin(), fields.end()), Wire::cleanName(body.subspan(19))};
}

} // namespace Handshake

} // namespace ostrel::pairing
