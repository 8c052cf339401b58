#include "OstrelAppCore/Session/AppleSignIn.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core::AppleSignIn {

namespace {

bool containsIgnoringCase(std::string_view text, std::string_view word)
{
    return platform::Text::lowercased(text).find(platform::Text::lowercased(word)) != std::string::npos;
}

} // namespace

Nonce makeNonce()
{
    Nonce nonce;
    nonce.raw = platform::Crypto::hexLower(platform::Crypto::randomBytes(32));
    nonce.hashed = hash(nonce.raw);
    return nonce;
}

std::string hash(std::string_view text)
{
    return platform::Crypto::hexLower(platform::Crypto::sha256(asBytes(text)));
}

std::optional<std::string> fullName(const std::optional<std::string>& given, const std::optional<std::string>& middle,
                                    const std::optional<std::string>& family)
{
    std::string joined;
    for (const auto* part : {&given, &middle, &family}) {
        if (!*part)
            continue;
        const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(**part);
        if (trimmed.empty())
            continue;
        if (!joined.empty())
            joined += ' ';
        joined += trimmed;
    }
    if (joined.empty())
        return std::nullopt;
    return joined;
}

std::optional<std::string> token(const std::optional<Bytes>& data)
{
    if (!data)
        return std::nullopt;
    const std::string text = toString(*data);
    if (!platform::Text::isValidUtf8(text))
        return std::nullopt;
    std::string trimmed = platform::Text::trimWhitespaceAndNewlines(text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

Words failureWords(int code, std::string_view site)
{
    switch (code) {
    case 1000:
        return {"Sign in with Apple isn't available in this copy of Ostrel. Use the release from " + std::string(site)
                    + ", or sign in another way.",
                false};
    case 1001:
        return {"Sign in with Apple was cancelled.", true};
    case 1002:
    case 1003:
        return {"Apple didn't send what Ostrel needs. Try again, or sign in another way.", false};
    case 1004:
        return {"Apple couldn't sign you in. Check that you are signed in to iCloud on this computer and try again.",
                false};
    default:
        return {"Sign in with Apple didn't work. Try again, or sign in another way.", false};
    }
}

std::optional<std::string> serverWords(const data::SupabaseError& error)
{
    const auto& code = error.code();
    const std::string off = "Apple sign-in isn't turned on for this Ostrel database yet.";
    if (code == "provider_disabled")
        return off;
    if (code == "validation_failed" && containsIgnoringCase(error.message(), "provider"))
        return off;
    if (code == "bad_id_token" || code == "invalid_id_token")
        return "Apple's sign-in was refused. Try again.";
    if (code == "provider_email_needs_verification")
        return "Confirm your email first, then sign in with Apple.";
    if (containsIgnoringCase(error.message(), "nonce"))
        return "Apple's sign-in was refused. Try again.";
    return std::nullopt;
}

} // namespace ostrel::core::AppleSignIn
