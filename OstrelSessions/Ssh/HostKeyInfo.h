#pragma once
// What the host-key verifier is shown, and the two fingerprint forms of a host key blob.

#include "OstrelPlatform/Bytes.h"

#include <cstdint>
#include <string>

namespace ostrel::sessions {

struct HostKeyInfo {
    std::string host;
    int64_t port = 0;
    std::string keyType;            // algorithm name as the SSH library reports it
    std::string fingerprintSha256;  // unpadded base64 of SHA-256 of keyBytes
    Bytes keyBytes;                 // the host key blob as received

    std::string displayFingerprint() const { return "SHA256:" + fingerprintSha256; }
    bool operator==(const HostKeyInfo&) const = default;
};

namespace HostKeyFingerprint {
    // Standard base64 of the SHA-256 digest without trailing "=" (43 characters).
    std::string sha256(ByteView blob);
    // "SHA256:" + sha256(blob).
    std::string sha256Display(ByteView blob);
    // The MD5 digest as lower-case hex pairs joined with ":" (47 characters).
    std::string md5(ByteView blob);
} // namespace HostKeyFingerprint

} // namespace ostrel::sessions
