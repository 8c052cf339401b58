#pragma once
// The passphrase derivations of encrypted PKCS#8 keys (PBKDF2, scrypt, and the older PKCS#12
// and PKCS#5 v1.5 schemes), written so that they look at a cancel between short steps:
// OpenSSL's own run to their end whatever happens, so a cancelled unlock left a derivation
// going that every later one waited for. The hashes and HMAC are OpenSSL's.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace ostrel::sessions::SteppedKdf {

// Each throws CancelledError(cancelledSentence) once `cancel` is cancelled, within a few
// milliseconds, and PrivateKeyReadError for settings it cannot run or a digest it cannot use.
struct Stop {
    const platform::CancelToken& cancel;
    const std::string& cancelledSentence;
    void check() const;
};

Bytes pbkdf2(const EVP_MD* digest, ByteView passphrase, ByteView salt, uint64_t iterations, size_t length,
             const Stop& stop);
// N a power of two above 1; the caller holds N, r and p to its caps.
Bytes scrypt(ByteView passphrase, ByteView salt, uint64_t n, uint64_t r, uint64_t p, size_t length, const Stop& stop);
// RFC 7292 appendix B; `id` 1 for the key, 2 for the IV. The passphrase as UTF-8, which is
// made the scheme's BMPString here.
Bytes pkcs12(const EVP_MD* digest, ByteView passphrase, ByteView salt, uint8_t id, uint64_t iterations,
             size_t length, const Stop& stop);
// PBKDF1: the first `length` bytes (at most the digest's size) of the hash of passphrase and
// salt, hashed again `iterations` - 1 times.
Bytes pbkdf1(const EVP_MD* digest, ByteView passphrase, ByteView salt, uint64_t iterations, size_t length,
             const Stop& stop);

} // namespace ostrel::sessions::SteppedKdf
