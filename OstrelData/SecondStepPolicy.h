#pragma once
// Whether a person still owes a second sign-in step after a first one: what the access token
// says about how they signed in, what the backend says it requires, and the decision. Pure
// functions; nothing here sends a request. The token is read without checking its signature:
// it only decides what the sign-in window asks next, while the backend's own rules check the
// real token on every call.

#include "OstrelData/AuthSession.h"
#include "OstrelData/JSONValue.h"
#include "OstrelData/SecondStep.h"
#include "OstrelData/SupabaseError.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::data {

struct TokenClaims {
    std::string aal;                    // "aal2" after a second factor; empty when unknown
    std::vector<std::string> methods;   // the "amr" sign-in methods, in order

    static const TokenClaims none;

    bool isAal2() const { return aal == "aal2"; }
    bool fromPasskey() const;
    // Some method is "oauth", "saml" or begins with "sso".
    bool fromProvider() const;
    bool strong() const { return isAal2() || fromPasskey() || fromProvider(); }

    // The claims of a token's payload; `none` for a missing, empty or unreadable token.
    static TokenClaims read(const std::optional<std::string>& accessToken);

    bool operator==(const TokenClaims&) const = default;
};

struct MfaRequirement {
    bool required = false;
    std::vector<std::string> methods;
    bool sessionVerified = false;

    bool hasPasskey() const;

    // The requirement an answer states; nothing when it states none.
    static std::optional<MfaRequirement> parse(const std::optional<JSONValue>& answer);
    // A refusal because a second factor is required ("mfa_required" as code or in the text).
    static bool isRefusal(const SupabaseError& error);

    bool operator==(const MfaRequirement&) const = default;
};

namespace SecondStepPolicy {
    // The sign-in methods that come from an outside provider or a passkey.
    inline constexpr std::string_view providerMethods[] = {"google", "microsoft", "azure", "github",
                                                          "apple", "sso", "passkey"};
    bool isProviderMethod(std::string_view method);
    SecondStep decide(std::string_view method, const TokenClaims& claims, const std::vector<MfaFactor>& factors,
                      const std::optional<MfaRequirement>& server);
    // The security section of the person's account page on the product's web site `site`
    // (a host name, SupabaseConfig::site), where factors and recovery codes are managed.
    std::string setupUrl(std::string_view site);
} // namespace SecondStepPolicy

} // namespace ostrel::data
