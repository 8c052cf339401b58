#pragma once
// Digests, HMAC, HKDF and secure random bytes on OpenSSL. Later needs (X25519, P-256,
// AES-GCM, ChaCha20-Poly1305) are added here beside them.

#include "OstrelPlatform/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

namespace Crypto {
    Bytes sha1(ByteView data);
    Bytes sha256(ByteView data);
    Bytes sha512(ByteView data);
    Bytes md5(ByteView data);
    Bytes hmacSha256(ByteView key, ByteView data);
    // RFC 5869; an empty salt means HashLen zero bytes.
    Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, size_t length);
    // From the operating system's generator; throws ostrel::Error if it fails.
    Bytes randomBytes(size_t count);
    // Compares without leaking where the first difference is.
    bool constantTimeEqual(ByteView a, ByteView b);

    std::string hexLower(ByteView data);
    std::optional<Bytes> fromHex(std::string_view hex);   // either case; nothing when malformed
    std::string base64(ByteView data);
    std::optional<Bytes> fromBase64(std::string_view text);
} // namespace Crypto

} // namespace ostrel::platform
