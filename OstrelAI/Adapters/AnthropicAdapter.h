#pragma once
// Anthropic's Messages protocol. Besides translating the conversation and the answers, it keeps
// the provider's own content blocks (text, tool use, thinking with its signature, and any other
// kind) as the provider state of the assistant turn, and sends them back exactly as received
// with the next request. It never asks for extended thinking; it keeps what comes.

#include "OstrelAI/Client/WireAdapter.h"

namespace ostrel::ai {

class AnthropicAdapter : public WireAdapter {
public:
    explicit AnthropicAdapter(AiHttpPtr http) : m_http(std::move(http)) {}

    ChatResult chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                    const CancelToken& cancel) const override;
    Channel<ChatDelta> stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                              const Tools& tools) const override;

    static JSONObject body(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                           int64_t maxTokens);
    static ChatResult reply(JSONView answer);
    // "The model declined this request", with the category when the details name one.
    static AiError refused(JSONView details);

private:
    HeaderList headers(const ProviderEntry& entry) const;
    AiHttpPtr m_http;
};

} // namespace ostrel::ai
