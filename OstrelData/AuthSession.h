#pragma once
// Who is signed in to the hosted backend: the session (tokens and expiry) and its user with
// the user's second factors. Plain values; the backend client makes and stores them, and they
// never go to disk from here.

#include "OstrelData/JSONValue.h"
#include "OstrelData/Timestamp.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::data {

struct MfaFactor {
    std::string id;
    std::string type;                         // "totp", "webauthn", or another kind unchanged
    std::string status;                       // "verified" once set up; may be empty
    std::optional<std::string> friendlyName;

    bool verified() const { return status == "verified"; }
    bool isTotp() const { return type == "totp"; }
    bool isPasskey() const { return type == "webauthn"; }

    // The factors of a user answer: anything but an array gives none; elements that are not
    // objects or lack a non-empty text "id" are skipped.
    static std::vector<MfaFactor> parseList(const JSONValue* value);

    bool operator==(const MfaFactor&) const = default;
};

struct AuthUser {
    std::string id;
    std::optional<std::string> email;
    std::optional<Timestamp> emailConfirmedAt;   // compared by instant
    bool mustChangePassword = false;
    std::vector<MfaFactor> factors;

    bool operator==(const AuthUser&) const = default;
};

struct AuthSession {
    using Date = std::chrono::system_clock::time_point;

    std::string accessToken;
    std::string refreshToken;
    Date expiresAt;
    AuthUser user;

    bool operator==(const AuthSession&) const = default;
};

} // namespace ostrel::data
