#pragma once
// Everything that travels on a transfer connection: a frame is a 4-byte big-endian body length
// and the body; a body is plain (its first byte the frame type) or sealed (SecureChannel). The
// destination opens the connection and speaks first: hello, helloOk, two key-exchange rounds
// each, sealed confirmations, then the origin's allow or deny, meta, chunks and end, and the
// destination's received. Every integer is big-endian; tags, digests and confirmations are
// compared in constant time after a length check.

#include "OstrelPairing/ByteStream.h"
#include "OstrelPairing/TransferError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::pairing {

namespace Wire {
    inline constexpr uint8_t version = 1;
    inline constexpr int defaultPort = 47731;
    inline constexpr int beaconPort = 47732;
    inline constexpr size_t maxFrameBody = 262'144;
    inline constexpr size_t chunkSize = 32'768;
    inline constexpr size_t maxChunkSize = 65'536;
    inline constexpr size_t maxContents = 134'217'728;
    inline constexpr size_t maxNameBytes = 64;
    inline constexpr size_t pBytes = 384;
    inline constexpr size_t qBytes = 32;
    // Every derivation label of the protocol begins with this and one space; both computers
    // must use the same text, so it never changes within a protocol version.
    inline constexpr std::string_view label = "ostrel-lanvault-v1";
    inline constexpr std::string_view accountLabel = "ostrel-lanvault-v1 account";

    // Frame types, the first byte of a plain body or of a sealed body's plaintext.
    inline constexpr uint8_t hello = 0x01;
    inline constexpr uint8_t helloOk = 0x02;
    inline constexpr uint8_t pake1 = 0x10;
    inline constexpr uint8_t pake2 = 0x11;
    inline constexpr uint8_t confirm = 0x20;
    inline constexpr uint8_t allow = 0x30;
    inline constexpr uint8_t deny = 0x31;
    inline constexpr uint8_t cancel = 0x32;
    inline constexpr uint8_t meta = 0x40;
    inline constexpr uint8_t chunk = 0x41;
    inline constexpr uint8_t end = 0x42;
    inline constexpr uint8_t received = 0x43;
    inline constexpr uint8_t err = 0xF0;

    Bytes frame(ByteView body);
    Bytes body(uint8_t type, ByteView payload);
    // Prefix and body in one write.
    void writeBody(ByteStream& stream, ByteView body, const platform::CancelToken& cancel = {});
    // Exactly 4 bytes, then exactly N; N = 0 is badMessage and N > max tooLarge (with
    // badMessage's sentence), both before any body byte is read. Stream errors pass through.
    Bytes readBody(ByteStream& stream, size_t max, const platform::CancelToken& cancel = {});

    // 0xF0 and the raw value; always plain, also once the keys exist.
    Bytes errBody(TransferError error);
    // Nothing unless exactly 2 bytes starting 0xF0; then that error, or badMessage for none and
    // for a raw value that is no case.
    std::optional<TransferError> isErr(ByteView body);
    // isErr's error thrown with its standard text.
    void throwIfErr(ByteView body);

    Bytes be64(uint64_t value);
    Bytes be32(uint32_t value);
    // The first 8 (4) bytes, fewer when the slice is shorter.
    uint64_t readBE64(ByteView bytes);
    uint32_t readBE32(ByteView bytes);

    // False for different lengths; two empty arrays are equal.
    bool constantTimeEquals(ByteView a, ByteView b);

    // UTF-8, cut to at most 64 bytes without splitting a character; an absent name is empty.
    Bytes nameBytes(const std::optional<std::string>& name);
    // Invalid UTF-8 repaired, control characters as spaces, spaces and tabs trimmed;
    // "Unnamed PC" when nothing is left.
    std::string cleanName(ByteView bytes);
    // Trimmed of white space and newlines, lower-cased.
    std::string normalizeAccount(std::string_view accountId);
    // HMAC-SHA256 keyed with the normalised account over accountLabel and the nonce, so both
    // sides compare accounts without the identifier travelling.
    Bytes accountTag(std::string_view accountId, ByteView destinationNonce);
} // namespace Wire

namespace Handshake {
    // 59 + n bytes; an absent tag travels as eight zero bytes.
    Bytes hello(const std::optional<Bytes>& sessionTag, ByteView destinationNonce, std::string_view accountId,
                std::string_view deviceName);
    // 19 + n bytes.
    Bytes helloOk(ByteView originNonce, std::string_view deviceName);

    struct Hello {
        Bytes sessionTag;   // 8 bytes, all zero when the destination had none
        Bytes destinationNonce;
        Bytes accountTag;
        std::string deviceName;   // cleaned
    };
    struct HelloOk {
        Bytes originNonce;
        std::string deviceName;   // cleaned
    };
    // The layout checks of each side's reader: a wrong length, type or name length is
    // badMessage, then a version other than 1 versionMismatch.
    Hello parseHello(ByteView body);
    HelloOk parseHelloOk(ByteView body);
} // namespace Handshake

} // namespace ostrel::pairing
