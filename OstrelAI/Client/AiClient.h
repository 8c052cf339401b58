#pragma once
// The one provider-neutral entry to AI providers: given a configured entry, a conversation and
// optional tools, it picks the adapter of the entry's wire and returns one whole answer or a
// stream of pieces; it also fetches a provider's model list. It adds no time limits and no
// retries of its own: it chooses the adapter, refuses what cannot be sent (before any traffic),
// and cleans every AiError so no secret of the entry reaches a caller. Nothing in it changes
// after construction: one client serves any number of calls at once.

#include "OstrelAI/Client/AiClientOptions.h"
#include "OstrelAI/Client/WireAdapter.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

class AiClient {
public:
    AiClient(AiTransportPtr transport, AiClientOptions options = {});
    // The client the application uses: the system transport behind the metadata-address guard.
    static std::shared_ptr<AiClient> guarded(AiClientOptions options = {});

    ChatResult chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                    const CancelToken& cancel) const;
    // Pieces in the adapter's order, read on the caller's thread; the request goes out with the
    // first read, and letting go of the stream ends it. A refusal ends the stream at once.
    Channel<ChatDelta> stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                              const Tools& tools) const;
    // The models the entry's key can use, merged with the catalogue's list; a failed request
    // gives the catalogue's list. Throws only for an unknown kind (and passes cancellation).
    std::vector<std::string> discover(const ProviderEntry& entry, const CancelToken& cancel) const;

    const AiClientOptions& options() const { return m_http->options(); }

    static constexpr size_t MaxModels = 400;

private:
    using Wires = std::map<std::string, std::shared_ptr<const WireAdapter>, std::less<>>;
    // The adapter that serves the entry, or the refusal (config) that stops it before any traffic.
    static std::shared_ptr<const WireAdapter> adapterFor(const Wires& wires, const ProviderEntry& entry);

    AiHttpPtr m_http;
    Wires m_wires;
};

} // namespace ostrel::ai
