#pragma once
// Access tokens for Vertex AI from a service account's JSON key file: a JWT signed with the
// account's RSA key (RS256) is traded at the token endpoint through the JWT-bearer grant
// (RFC 7523), and each token is kept in a process-wide cache until a minute before it expires.
// The cache is keyed by the account's address and a digest of its private key, never the key
// itself; its lock is held for a look-up or a store only, never across the exchange, so two
// requests that miss at once both fetch and the later store stays.

#include "OstrelAI/Http/AiHttp.h"

#include <string>
#include <string_view>

namespace ostrel::ai {

namespace VertexAuth {
    // A cached token is renewed once this many seconds or fewer are left.
    inline constexpr int64_t RenewalMargin = 60;
    inline constexpr int64_t JwtLifetime = 3600;
    inline constexpr double TokenTimeout = 30;

    // The token for the key file's account; the time comes from the options' clock and the
    // default endpoint and scope from the options. Every failure is an AiError.
    std::string token(const AiHttp& http, std::string_view serviceAccount, const CancelToken& cancel);

    // base64url without padding.
    std::string base64Url(ByteView bytes);
} // namespace VertexAuth

} // namespace ostrel::ai
