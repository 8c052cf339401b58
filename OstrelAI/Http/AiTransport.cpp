#include "OstrelAI/Http/AiTransport.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::ai {

std::optional<std::string> AiRequest::header(std::string_view name) const
{
    const std::string wanted = platform::Text::asciiLowercased(name);
    for (const auto& [key, value] : headers)
        if (platform::Text::asciiLowercased(key) == wanted)
            return value;
    return std::nullopt;
}

AiResponse::AiResponse(int64_t status, std::map<std::string, std::string> headers, Channel<Bytes> body)
    : status(status), headers(std::move(headers)), body(std::move(body))
{
}

AiResponse::AiResponse(int64_t status, std::map<std::string, std::string> headers, Bytes bytes)
    : status(status), headers(std::move(headers))
{
    auto [sender, channel] = Channel<Bytes>::open();
    if (!bytes.empty())
        sender.send(std::move(bytes));
    sender.finish();
    body = std::move(channel);
}

} // namespace ostrel::ai
