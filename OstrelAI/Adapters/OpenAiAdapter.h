#pragma once
// The OpenAI chat-completions protocol: OpenAI itself, every provider that speaks the same
// protocol, any compatible server the person runs, and (with `azure`) Azure OpenAI deployments.
// OpenRouter gets usage accounting and its two identifying headers, Mistral no stream options.

#include "OstrelAI/Client/WireAdapter.h"

#include <string>

namespace ostrel::ai {

class OpenAiAdapter : public WireAdapter {
public:
    OpenAiAdapter(AiHttpPtr http, bool azure) : m_http(std::move(http)), m_azure(azure) {}

    ChatResult chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                    const CancelToken& cancel) const override;
    Channel<ChatDelta> stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                              const Tools& tools) const override;

    struct Request {
        std::string url;
        JSONObject body;
        HeaderList headers;
    };
    Request request(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                    bool streaming) const;
    static JSON::Array messagesJson(const std::vector<ChatMessage>& messages);
    // Each tool as {"type": "function", "function": {"name", "description", "parameters"}}.
    static JSON::Array toolsJson(const std::vector<ToolSpec>& tools);
    // A text as it is; an array's "text" parts joined; anything else empty.
    static std::string contentText(JSONView content);
    static ChatResult reply(JSONView answer);

private:
    AiHttpPtr m_http;
    bool m_azure;
};

} // namespace ostrel::ai
