#pragma once
// This computer's passkey authenticator: FIDO2 security keys (Linux has no platform or phone
// passkeys). It writes the client data the backend checks (type, challenge, the site's https
// origin), hands its hash to the key with the allowed credentials, and asks the key's PIN as
// a secret prompt. assertion() blocks a worker until the key has been touched.

#include "OstrelData/Passkey.h"

namespace ostrel::app {

class SystemPasskey : public data::PasskeyAuthenticator {
public:
    bool isAvailable() const override { return true; }
    data::PasskeyAssertion assertion(const data::PasskeyRequest& request) override;

    // The client data JSON of a request: {"type":"webauthn.get","challenge":..,"origin":..,
    // "crossOrigin":false}.
    static std::string clientData(const data::PasskeyRequest& request);
};

} // namespace ostrel::app
