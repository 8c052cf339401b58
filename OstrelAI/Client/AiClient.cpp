#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/Adapters/AnthropicAdapter.h"
#include "OstrelAI/Adapters/BedrockAdapter.h"
#include "OstrelAI/Adapters/CohereAdapter.h"
#include "OstrelAI/Adapters/GeminiAdapter.h"
#include "OstrelAI/Adapters/OpenAiAdapter.h"
#include "OstrelAI/Http/NetGuard.h"
#include "OstrelAI/Providers/ProviderCatalog.h"
#include "OstrelAI/Providers/ProviderEntries.h"
#include "OstrelAI/Redactor.h"

#include <functional>

namespace ostrel::ai {

namespace {

// The adapter of each wire name; a wire not listed is refused as one without an adapter. A new
// wire protocol adds its row here.
struct AdapterRow {
    std::string_view wire;
    std::function<std::shared_ptr<const WireAdapter>(AiHttpPtr)> make;
};

const AdapterRow AdapterTable[] = {
    {Wire::OpenAiChat, [](AiHttpPtr http) { return std::make_shared<OpenAiAdapter>(std::move(http), false); }},
    {Wire::Azure, [](AiHttpPtr http) { return std::make_shared<OpenAiAdapter>(std::move(http), true); }},
    {Wire::Anthropic, [](AiHttpPtr http) { return std::make_shared<AnthropicAdapter>(std::move(http)); }},
    {Wire::Gemini, [](AiHttpPtr http) { return std::make_shared<GeminiAdapter>(std::move(http), GeminiAdapter::Flavour::Gemini); }},
    {Wire::Vertex, [](AiHttpPtr http) { return std::make_shared<GeminiAdapter>(std::move(http), GeminiAdapter::Flavour::Vertex); }},
    {Wire::Cohere, [](AiHttpPtr http) { return std::make_shared<CohereAdapter>(std::move(http)); }},
    {Wire::Bedrock, [](AiHttpPtr http) { return std::make_shared<BedrockAdapter>(std::move(http)); }},
};

AiError refusal(std::string message)
{
    return AiError(std::move(message), AiErrorKind::Config);
}

// The entry's secret values become "[removed]", then the redaction rules run.
AiError cleaned(const AiError& error, const ProviderEntry& entry)
{
    return AiError(Redactor::redact(error.message(), ProviderEntries::secrets(entry)), error.kind());
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : ", ") + part;
    return out;
}

} // namespace

AiClient::AiClient(AiTransportPtr transport, AiClientOptions options)
    : m_http(std::make_shared<const AiHttp>(std::move(transport), std::move(options)))
{
    for (const auto& row : AdapterTable)
        m_wires.emplace(std::string(row.wire), row.make(m_http));
}

std::shared_ptr<AiClient> AiClient::guarded(AiClientOptions options)
{
    return std::make_shared<AiClient>(NetGuard::transport(), std::move(options));
}

std::shared_ptr<const WireAdapter> AiClient::adapterFor(const Wires& wires, const ProviderEntry& entry)
{
    if (const auto lacking = ProviderEntries::missing(entry); !lacking.empty())
        throw refusal("Missing: " + joined(lacking));
    const ProviderDescriptor* row = ProviderCatalog::find(entry.kind);
    if (!row)
        throw refusal("Unknown provider");
    if (row->wire == Wire::Cli)
        throw refusal("Subscriptions run through the plan's own program, not the API client");
    if (entry.model.empty() && row->wire != Wire::Azure)
        throw refusal("Choose a model");
    const auto found = wires.find(row->wire);
    if (found == wires.end())
        throw refusal("Unknown provider");
    return found->second;
}

ChatResult AiClient::chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                          const CancelToken& cancel) const
{
    try {
        return adapterFor(m_wires, entry)->chat(entry, messages, tools, cancel);
    } catch (const AiError& error) {
        throw cleaned(error, entry);
    }
}

Channel<ChatDelta> AiClient::stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                    const Tools& tools) const
{
    std::shared_ptr<const WireAdapter> adapter;
    try {
        adapter = adapterFor(m_wires, entry);
    } catch (const AiError& error) {
        // A refusal ends the stream, as any failure of the answer would.
        return Channel<ChatDelta>::pulling(
            [failure = cleaned(error, entry)](const CancelToken&) -> std::optional<ChatDelta> { throw failure; });
    }
    // The client only cleans what comes through the adapter's stream, on the reader's thread, so
    // letting go of this stream lets go of the adapter's and ends its request.
    auto pieces = std::make_shared<Channel<ChatDelta>>(adapter->stream(entry, messages, tools));
    return Channel<ChatDelta>::pulling([pieces, owned = entry.clone()](const CancelToken& cancel) {
        try {
            return pieces->next(cancel);
        } catch (const AiError& error) {
            throw cleaned(error, *owned);
        }
    });
}

} // namespace ostrel::ai
