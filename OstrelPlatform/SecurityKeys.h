#pragma once
// FIDO2 security keys, through libfido2: a WebAuthn assertion signed by the first key plugged
// in. Linux has no platform passkeys of its own; a key over USB HID is what signs. A blocking
// call for a worker: the key waits for a touch. The key's PIN, when it has one and the request
// needs it, is asked through the caller's function.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

struct SecurityKeyRequest {
    std::string rpId;
    Bytes clientDataHash;                  // SHA-256 of the client data JSON
    std::vector<Bytes> allowCredentials;   // empty: the key's discoverable credentials
    bool userVerification = false;         // required rather than preferred
    std::chrono::milliseconds timeout{120000};
};

struct SecurityKeyAssertion {
    Bytes credentialId;
    Bytes authenticatorData;               // the raw bytes, as signed
    Bytes signature;
    std::optional<Bytes> userHandle;
};

class SecurityKeyError : public ostrel::Error {
public:
    enum class Kind { NoKey, Cancelled, NoCredential, WrongPin, PinBlocked, Failed };
    SecurityKeyError(Kind kind, const std::string& message) : Error(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// One key as the raw 64-byte reports of its HID link. The real ones are hidraw devices; a
// test gives a scripted key here.
class SecurityKeyLink {
public:
    virtual ~SecurityKeyLink() = default;
    virtual bool open() = 0;
    virtual void close() = 0;
    // Reads one report within `milliseconds` (-1: no limit); the bytes read, or -1.
    virtual int read(uint8_t* buffer, size_t size, int milliseconds) = 0;
    virtual int write(const uint8_t* buffer, size_t size) = 0;
};

namespace SecurityKeys {
    // Asks the PIN of the key; nothing when the person cancelled.
    using PinAsker = std::function<std::optional<std::string>()>;

    // Throws SecurityKeyError: NoKey when none is plugged in, Cancelled when the person or the
    // token stopped it, NoCredential when the key holds none for the site, WrongPin,
    // PinBlocked, Failed otherwise.
    SecurityKeyAssertion assertion(const SecurityKeyRequest& request, const PinAsker& askPin,
                                   const CancelToken& cancel = {});

    // Test seam: the keys to use instead of the hidraw devices; empty restores those.
    using LinkSource = std::function<std::vector<std::shared_ptr<SecurityKeyLink>>()>;
    void setLinkSource(LinkSource source);
} // namespace SecurityKeys

} // namespace ostrel::platform
