#pragma once
// One wire protocol: turns the provider-neutral conversation into a provider's request and its
// answer, whole or streamed, back into provider-neutral results. An adapter holds the client's
// shared AiHttp and keeps no state between calls; one serves any number of calls at once.
//
// The contract every adapter keeps: failures a person should read are AiErrors with a kind;
// usage carries the provider's token counts and costUsd only a cost the provider reported;
// streamed tool calls arrive as pieces whose index says which call they belong to; a
// providerState carries what must go back unchanged with the conversation's next request.

#include "OstrelAI/Chat/ChatModel.h"
#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Http/AiHttp.h"
#include "OstrelAI/Providers/ProviderConfig.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::ai {

using Tools = std::optional<std::vector<ToolSpec>>;

class WireAdapter {
public:
    virtual ~WireAdapter() = default;
    virtual ChatResult chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                            const CancelToken& cancel) const = 0;
    // The request is built at once and sent with the first read; letting go of the stream
    // cancels it.
    virtual Channel<ChatDelta> stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                      const Tools& tools) const = 0;
};

using AiHttpPtr = std::shared_ptr<const AiHttp>;

} // namespace ostrel::ai

namespace ostrel::ai {

// An adapter's stream, made on the reader's thread: `step` reads one provider event and emits
// the pieces it gives (none, one or several), and returns false once the answer is over. The
// request goes out with the first read; letting go of the stream ends it.
inline Channel<ChatDelta> pulledStream(std::function<bool(const Emit<ChatDelta>& sink, const CancelToken& cancel)> step)
{
    struct Pump {
        std::function<bool(const Emit<ChatDelta>&, const CancelToken&)> step;
        std::deque<ChatDelta> ready;
        Emit<ChatDelta> sink;     // not "emit": a Qt macro of that name reaches this header
        bool over = false;
    };
    auto pump = std::make_shared<Pump>();
    pump->step = std::move(step);
    pump->sink = [raw = pump.get()](ChatDelta delta) { raw->ready.push_back(std::move(delta)); };
    return Channel<ChatDelta>::pulling([pump](const CancelToken& cancel) -> std::optional<ChatDelta> {
        while (pump->ready.empty() && !pump->over)
            pump->over = !pump->step(pump->sink, cancel);
        if (pump->ready.empty())
            return std::nullopt;
        ChatDelta delta = std::move(pump->ready.front());
        pump->ready.pop_front();
        return delta;
    });
}

} // namespace ostrel::ai
