#pragma once
// Amazon Bedrock's Converse protocol: one signed HTTPS request per answer to the region's
// runtime endpoint, whole ("converse", a JSON reply) or streamed ("converse-stream", Amazon's
// binary event stream). Every request is signed with Signature Version 4 at the moment it is
// prepared; the header list handed on is exactly what was signed, and the host the transport
// sends is the signed one (both come from the same address). No provider state is kept.

#include "OstrelAI/Client/WireAdapter.h"

namespace ostrel::ai {

class BedrockAdapter : public WireAdapter {
public:
    explicit BedrockAdapter(AiHttpPtr http) : m_http(std::move(http)) {}

    ChatResult chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                    const CancelToken& cancel) const override;
    Channel<ChatDelta> stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                              const Tools& tools) const override;

    static JSONObject body(const std::vector<ChatMessage>& messages, const Tools& tools, int64_t maxTokens);
    static ChatResult reply(JSONView answer);

    struct Prepared {
        std::string url;
        Bytes body;
        HeaderList headers;       // by name, ascending: what was signed plus the signature
    };
    // `operation`: "converse" or "converse-stream".
    Prepared request(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                     std::string_view operation) const;

private:
    AiHttpPtr m_http;
};

} // namespace ostrel::ai
