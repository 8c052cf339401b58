#pragma once
// The RSA private key of a service-account key file, read from its PEM text by our own walk:
// the lines of the block (split at every Unicode line break), a strict Base64 body, and for a
// PKCS#8 block the PKCS#1 key inside it found by a DER walk. The key is then imported from DER
// by the platform; no PEM reader is used, so an encrypted key can never prompt for a
// passphrase. Pure functions, any thread.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Rsa.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::ai {

namespace RsaKey {
    std::optional<platform::RsaPrivateKey> privateKey(std::string_view pem);
    // The PKCS#1 RSAPrivateKey inside a PKCS#8 PrivateKeyInfo (its OCTET STRING); the
    // algorithm identifier is not read.
    std::optional<Bytes> pkcs1FromPkcs8(ByteView der);

    struct Element {
        uint8_t tag;
        size_t start;             // the contents: [start, end)
        size_t end;
        bool operator==(const Element&) const = default;
    };
    // One DER element header at `position`: short lengths, or long ones of 1 to 4 bytes, whose
    // contents end within the data.
    std::optional<Element> element(ByteView bytes, size_t position);
} // namespace RsaKey

} // namespace ostrel::ai
