#pragma once
// Cohere's version 2 chat protocol: messages keep their roles and order (system ones where they
// stand), tool calls travel as function calls with their arguments as text, and no provider
// state is made or replayed. No token limit is sent.

#include "OstrelAI/Client/WireAdapter.h"

namespace ostrel::ai {

class CohereAdapter : public WireAdapter {
public:
    explicit CohereAdapter(AiHttpPtr http) : m_http(std::move(http)) {}

    ChatResult chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                    const CancelToken& cancel) const override;
    Channel<ChatDelta> stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                              const Tools& tools) const override;

    static JSONObject body(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools);
    static ChatResult reply(JSONView answer);

private:
    AiHttpPtr m_http;
};

} // namespace ostrel::ai
