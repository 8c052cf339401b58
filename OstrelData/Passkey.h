#pragma once
// Passkey sign-in between the backend and this computer's authenticator: the backend's request
// options turned into what the authenticator needs (and checked), the authenticator's signed
// answer written as the WebAuthn credential JSON the backend verifies, the failure of the
// authenticator step, and the interface through which the authenticator is reached.

#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::data {

struct PasskeyRequest {
    std::string challengeId;
    std::string challenge;                      // base64url, as the backend sent it
    std::string rpId;                           // the relying party this application expects
    std::vector<std::string> allowCredentials;  // base64url ids; empty: any of the person's
    int64_t timeoutMs = 120000;
    std::string userVerification = "required";  // "preferred" or "required"
    std::string origin;

    std::optional<Bytes> challengeData() const;

    // Reads the options (inside "publicKey" when that is an object). Fails with SupabaseError
    // (502, "passkey") when they are not an object, carry no challenge, or name another
    // relying party than `rpId`, checked in that order.
    static PasskeyRequest from(const std::optional<JSONValue>& options, std::string challengeId, std::string rpId,
                               std::string origin);

    bool operator==(const PasskeyRequest&) const = default;
};

struct PasskeyAssertion {
    Bytes credentialId;
    Bytes authenticatorData;
    Bytes signature;
    std::optional<Bytes> userHandle;
    Bytes clientDataJson;

    // {"id", "rawId", "type": "public-key", "response": {...}, "clientExtensionResults": {}}
    // with every binary value in base64url without padding.
    JSONValue credentialJson() const;

    bool operator==(const PasskeyAssertion&) const = default;
};

// The authenticator step failed; `cancelled` when the person dismissed it.
class PasskeyError : public ostrel::Error {
public:
    PasskeyError(const std::string& message, bool cancelled) : Error(message), m_cancelled(cancelled) {}
    std::string message() const { return what(); }
    std::string errorDescription() const { return what(); }
    bool cancelled() const { return m_cancelled; }

private:
    bool m_cancelled;
};

// This computer's passkey support. assertion() blocks until the person has answered (or
// cancelled); callers run it on a worker.
class PasskeyAuthenticator {
public:
    virtual ~PasskeyAuthenticator() = default;
    virtual bool isAvailable() const = 0;
    virtual PasskeyAssertion assertion(const PasskeyRequest& request) = 0;
};

} // namespace ostrel::data
