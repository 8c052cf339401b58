#pragma once
// Google's generateContent protocol for two wires: Gemini (an API key in a header, the entry's
// base address) and Vertex AI (a service-account token, the project's regional or global
// host). Both share the body, the answer reading and the stream. When an answer calls tools its
// parts are kept, exactly as received, as the provider state, and sent back unchanged with the
// next request. Thinking output is never asked for and never reaches the text; no generation
// settings are sent.

#include "OstrelAI/Client/WireAdapter.h"

namespace ostrel::ai {

class GeminiAdapter : public WireAdapter {
public:
    enum class Flavour { Gemini, Vertex };

    GeminiAdapter(AiHttpPtr http, Flavour flavour) : m_http(std::move(http)), m_flavour(flavour) {}

    ChatResult chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                    const CancelToken& cancel) const override;
    Channel<ChatDelta> stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                              const Tools& tools) const override;

    struct Target {
        std::string url;
        HeaderList headers;
    };
    // The address, then (for Vertex) the token; fails with the token's errors.
    static Target target(const AiHttp& http, Flavour flavour, const ProviderEntry& entry, bool streaming,
                         const CancelToken& cancel);

    static JSONObject body(const std::vector<ChatMessage>& messages, const Tools& tools);
    static ChatResult reply(JSONView answer);
    static std::optional<ToolCall> callOf(JSONView part);
    // "The model returned no answer", with the block reason when the value gives one.
    static AiError noAnswer(JSONView value);

private:
    AiHttpPtr m_http;
    Flavour m_flavour;
};

} // namespace ostrel::ai
