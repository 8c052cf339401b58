#pragma once
// What a sign-in with an identity token of Sign in with Apple needs: the nonce (random, and
// its SHA-256 hash for the provider's request), the name and token as they come back, and the
// wording of the provider's and the backend's refusals. Linux has no native Apple ID request:
// the sign-in window's Apple button uses the browser sign-in; these stay for a caller that
// obtains an identity token itself.

#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::AppleSignIn {

struct Nonce {
    std::string raw;      // 64 lower-case hex digits of 32 random bytes
    std::string hashed;   // hash(raw)
};
Nonce makeNonce();
// Lower-case hex SHA-256 of the text's UTF-8 bytes.
std::string hash(std::string_view text);
// The trimmed, non-empty parts joined by one space; none when nothing is left.
std::optional<std::string> fullName(const std::optional<std::string>& given, const std::optional<std::string>& middle,
                                    const std::optional<std::string>& family);
// The token as trimmed text; none for missing, empty or non-UTF-8 data.
std::optional<std::string> token(const std::optional<Bytes>& data);

struct Words {
    std::string text;
    bool cancelled = false;
    bool operator==(const Words&) const = default;
};
// The provider's authorisation error code in words; `site` is the product web site's host.
Words failureWords(int code, std::string_view site);
// The backend's refusal of an Apple token in words; none when it is not one of those.
std::optional<std::string> serverWords(const data::SupabaseError& error);

} // namespace ostrel::core::AppleSignIn
