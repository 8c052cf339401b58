#include "OstrelAI/Vertex/VertexAuth.h"

#include "OstrelAI/Vertex/RsaKey.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace ostrel::ai {

namespace VertexAuth {

namespace {

using Clock = std::chrono::system_clock;

constexpr int64_t MaxLifetime = 10LL * 365 * 24 * 3600;

struct Cached {
    std::string token;
    Clock::time_point expires;
};

// Guards cache. Held for one look-up or one store, never while a token is fetched.
std::mutex cacheLock;
std::map<std::string, Cached> cache;

AiError config(std::string message)
{
    return AiError(std::move(message), AiErrorKind::Config);
}

std::string cacheKey(const std::string& email, const std::string& privateKey)
{
    std::string digest = platform::Crypto::hexLower(platform::Crypto::sha256(asBytes(privateKey)));
    for (char& c : digest)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return email + "|" + digest;
}

std::optional<std::string> cachedToken(const std::string& key, Clock::time_point now)
{
    std::lock_guard lock(cacheLock);
    const auto found = cache.find(key);
    if (found != cache.end() && found->second.expires - now > std::chrono::seconds(RenewalMargin))
        return found->second.token;
    return std::nullopt;
}

void store(const std::string& key, Cached entry)
{
    std::lock_guard lock(cacheLock);
    cache[key] = std::move(entry);
}

std::string assertion(const std::string& email, const std::string& privateKey, const std::string& audience,
                      const std::string& scope, Clock::time_point now)
{
    const int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const JSON header{{"alg", "RS256"}, {"typ", "JWT"}};
    const JSON claims{{"iss", email}, {"scope", scope}, {"aud", audience}, {"iat", issued}, {"exp", issued + JwtLifetime}};
    const std::string input = base64Url(header.data()) + "." + base64Url(claims.data());
    const auto key = RsaKey::privateKey(privateKey);
    const auto signature = key ? key->signPkcs1Sha256(asBytes(input)) : std::nullopt;
    if (!signature)
        throw config("The service account key's private key can't be read");
    return input + "." + base64Url(*signature);
}

// The token service's refusals name only the status: its explanation may quote the assertion.
JSON exchange(const AiHttp& http, const std::string& address, const std::string& signedAssertion, const CancelToken& cancel)
{
    const std::string form = "grant_type=" + escapedDataString("urn:ietf:params:oauth:grant-type:jwt-bearer")
        + "&assertion=" + escapedDataString(signedAssertion);
    try {
        return http.sendJson("POST", address, toBytes(form), {{"Content-Type", "application/x-www-form-urlencoded"}},
                             cancel, TokenTimeout);
    } catch (const AiError& error) {
        if (!error.message().starts_with("HTTP "))
            throw;
        const std::string& message = error.message();
        throw AiError("Google refused the service account: " + message.substr(0, message.find(':')), AiErrorKind::Auth);
    }
}

} // namespace

std::string base64Url(ByteView bytes)
{
    std::string out;
    for (const char c : platform::Crypto::base64(bytes)) {
        if (c == '=')
            continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::string token(const AiHttp& http, std::string_view serviceAccount, const CancelToken& cancel)
{
    const auto file = JSON::parse(serviceAccount);
    const std::string* email = file ? (*file)["client_email"].stringPointer() : nullptr;
    const std::string* privateKey = file ? (*file)["private_key"].stringPointer() : nullptr;
    if (!file || !file->isObject() || !email || email->empty() || !privateKey || privateKey->empty())
        throw config("The service account key isn't valid JSON");
    const auto tokenUri = (*file)["token_uri"].str();
    const bool ownAddress = tokenUri && !tokenUri->empty();
    // The signed assertion works as a credential for an hour: it goes only over TLS.
    if (ownAddress && !platform::Text::asciiLowercased(*tokenUri).starts_with("https://"))
        throw config("The service account key's token address must start with https://");

    const std::string key = cacheKey(*email, *privateKey);
    const Clock::time_point now = http.options().clock();
    if (auto cached = cachedToken(key, now))
        return *cached;

    const std::string address = ownAddress ? *tokenUri : http.options().googleTokenUrl;
    const JSON reply = exchange(http, address, assertion(*email, *privateKey, address, http.options().googleScope, now), cancel);
    const std::string* accessToken = reply["access_token"].stringPointer();
    if (!accessToken || accessToken->empty())
        throw AiError("Google refused the service account: no token returned", AiErrorKind::Auth);
    int64_t lifetime = reply["expires_in"].longValue() >= 1 ? reply["expires_in"].longValue() : JwtLifetime;
    // A lifetime past the clock's range would overflow the expiry; ten years is forever here.
    lifetime = std::min<int64_t>(lifetime, MaxLifetime);
    store(key, Cached{*accessToken, now + std::chrono::seconds(lifetime)});
    return *accessToken;
}

} // namespace VertexAuth

} // namespace ostrel::ai
