#pragma once
// The AI layer's HTTP interface: one request out, the response head back as soon as it has
// arrived, and the body as a channel of byte chunks the caller reads at its own pace (or lets
// go of, which cancels the transfer). A transport follows no redirect: a 3xx is an ordinary
// response. Nothing is cached, written to disk, or kept as a cookie.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Channel.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::ai {

using platform::CancelToken;
using platform::Channel;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AiRequest {
    std::string method;
    std::string url;
    HeaderList headers;           // in the order applied; a later pair replaces an earlier one
    std::optional<Bytes> body;

    // The first pair of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    bool operator==(const AiRequest&) const = default;
};

struct AiResponse {
    int64_t status = 0;
    std::map<std::string, std::string> headers;   // names in lower case
    Channel<Bytes> body;

    AiResponse() = default;
    AiResponse(int64_t status, std::map<std::string, std::string> headers, Channel<Bytes> body);
    // A body of these bytes as one chunk (none when empty), then the end.
    AiResponse(int64_t status, std::map<std::string, std::string> headers, Bytes body);
};

// A request that got no usable HTTP answer. what() is the sentence for the person.
class TransportError : public ostrel::Error {
public:
    explicit TransportError(const std::string& message) : Error(message) {}
    std::string message() const { return what(); }
};

class AiTransport {
public:
    virtual ~AiTransport() = default;
    // Returns once the head has arrived. Cancelling `cancel` while it waits throws
    // CancelledError (never a TransportError) and cancels the transfer.
    virtual AiResponse send(const AiRequest& request, const CancelToken& cancel) = 0;
};

using AiTransportPtr = std::shared_ptr<AiTransport>;

} // namespace ostrel::ai
