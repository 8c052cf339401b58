#pragma once
// A software passkey for tests: a P-256 key pair with a random credential id that signs
// WebAuthn assertions as a security key would (authenticator data, then an ECDSA-SHA-256
// signature over it and the client data's hash). The stand-in verifies what it signs with
// python3-fido2, so a fault on either side shows.

#include "OstrelPlatform/Bytes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::testsupport {

class SoftPasskey {
public:
    SoftPasskey();
    ~SoftPasskey();
    SoftPasskey(const SoftPasskey&) = delete;
    SoftPasskey& operator=(const SoftPasskey&) = delete;

    const Bytes& credentialId() const { return m_credentialId; }
    // base64url without padding: the credential id and the public point's coordinates.
    std::string credentialIdText() const;
    std::string x() const;
    std::string y() const;

    struct Assertion {
        Bytes authenticatorData;
        Bytes clientDataJson;
        Bytes signature;
    };
    // Signs for `rpId` a "webauthn.get" of `challenge` (base64url, as the request carries it)
    // from `origin`, with the user-present and user-verified flags and the next counter.
    Assertion sign(const std::string& rpId, const std::string& origin, const std::string& challenge);
    // The authenticator data a key gives for `rpId` (user present and verified, next counter)
    // and its signature over it and a client data hash, as a security key makes them.
    std::pair<Bytes, Bytes> signFor(const std::string& rpId, ByteView clientDataHash);

private:
    struct Key;
    std::unique_ptr<Key> m_key;
    Bytes m_credentialId;
    uint32_t m_counter = 0;
};

// base64url without padding, for test fixtures.
std::string base64Url(ByteView bytes);

} // namespace ostrel::testsupport
