#pragma once
// AWS Signature Version 4, header form ("AWS4-HMAC-SHA256"), for one request: the canonical
// request (the path encoded once more, as services other than S3 expect; the query as given),
// the string to sign, the signing-key chain and the Authorization header. Pure: the caller
// passes the time, nothing is kept, any thread.
//
// Narrower than the published scheme where the callers need no more: the query is neither
// sorted nor re-encoded, inner runs of spaces in header values are not collapsed, and no
// payload-hash header is produced.

#include "OstrelPlatform/Bytes.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::ai {

namespace SigV4 {
    struct Credentials {
        std::string accessKeyId;
        std::string secretAccessKey;
        std::optional<std::string> sessionToken;   // sent and signed only when not empty
    };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The headers to send, by lower-case name: the extra headers (trimmed of spaces and tabs;
    // a later one of a name replaces an earlier), "host", "x-amz-date", "x-amz-security-token"
    // with a token, and "authorization". Never fails: bad input gives a request the service
    // refuses.
    std::map<std::string, std::string> sign(std::string_view method, std::string_view url, ByteView body,
                                            std::string_view region, std::string_view service,
                                            const Credentials& credentials, std::chrono::system_clock::time_point now,
                                            const Headers& headers);

    // "yyyyMMdd'T'HHmmss'Z'" in UTC, whatever the computer's zone and locale.
    std::string amzDate(std::chrono::system_clock::time_point now);
    // Every byte but ASCII letters, digits and "/-_.~" as "%XX" (upper-case hex); "/" for "".
    std::string canonicalPath(std::string_view path);
} // namespace SigV4

} // namespace ostrel::ai
