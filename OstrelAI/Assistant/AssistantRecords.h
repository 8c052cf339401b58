#pragma once
// What goes into and comes out of one assistant run: the request, the events the run emits
// while it works, the final answer with the data of its meta line, and the records exchanged
// with a plan runner (the component that answers with the person's own subscription through an
// outside command-line program). Plain values, safe to hand between threads.

#include "OstrelAI/Chat/ChatModel.h"
#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Providers/ProviderConfig.h"
#include "OstrelAI/Tools/AiTool.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::ai {

inline constexpr int64_t DefaultMaxRounds = 10;

// Asked before each model is tried: a text refuses that model with it as the reason.
using ProviderGate = std::function<std::optional<std::string>(const ProviderEntry& entry, const CancelToken& cancel)>;
// The context written into the system prompt when a model gets no tools.
using ContextSource = std::function<std::string(const CancelToken& cancel)>;

struct AssistantRequest {
    std::vector<ChatMessage> messages;
    AiSlot slot = AiSlot::Chat;
    AiToolList tools;                         // in the order offered to the model
    int64_t maxRounds = DefaultMaxRounds;     // model calls per model tried; below 1 counts as 1
    bool stream = true;
    ContextSource noToolsContext;             // empty: none
    ProviderGate providerGate;                // empty: none
    std::optional<std::string> onlyProvider;
    bool noTools = false;                     // plan path only: the program runs without our tools
};

struct AnswerMeta {
    std::string providerId;
    std::string provider;                     // the display label
    std::string kind;
    std::string model;
    std::vector<std::string> tools;           // in the order they ran, repeats kept
    std::vector<std::string> notes;           // one per model tried before, skipped or failed
    double costUsd = 0;                       // rounded to 5 decimal places
    double seconds = 0;                       // rounded to a tenth
    bool operator==(const AnswerMeta&) const = default;
};

struct ModelEvent {
    std::string providerId;
    std::string label;
    std::string model;
    bool operator==(const ModelEvent&) const = default;
};
struct TextEvent {
    std::string text;
    bool operator==(const TextEvent&) const = default;
};
struct ToolEvent {
    std::string name;
    std::string label;
    JSONObject args;
    bool operator==(const ToolEvent&) const = default;
};
struct FallbackEvent {
    std::string label;
    std::string reason;
    AiErrorKind kind = AiErrorKind::Unavailable;
    bool operator==(const FallbackEvent&) const = default;
};
struct AnswerEvent {
    std::string text;
    AnswerMeta meta;
    bool operator==(const AnswerEvent&) const = default;
};
struct ErrorEvent {
    std::string message;
    std::vector<std::string> notes;
    bool operator==(const ErrorEvent&) const = default;
};

using AssistantEvent = std::variant<ModelEvent, TextEvent, ToolEvent, FallbackEvent, AnswerEvent, ErrorEvent>;

// "model", "text", "tool", "fallback", "answer" or "error".
std::string_view typeName(const AssistantEvent& event);

struct AssistantAnswer {
    bool ok = false;
    std::string text;
    std::optional<AnswerMeta> meta;
    bool operator==(const AssistantAnswer&) const = default;
};

struct CliToolUse {
    std::string name;
    JSONObject args;
    bool operator==(const CliToolUse&) const = default;
};

struct CliAnswer {
    std::string text;
    Usage usage;
    std::vector<CliToolUse> toolLog;          // in the order the program called them
    bool operator==(const CliAnswer&) const = default;
};

struct CliStatus {
    bool installed = false;
    bool signedIn = false;
    std::string detail;
    bool available = false;
    int64_t downloadSize = 0;
    bool operator==(const CliStatus&) const = default;
};

// A plan runner. `timeout` absent: the runner's own limit. A runner that can switch the tools
// off overrides the second run; implementations bring `using SubscriptionRunner::run;` along
// so both stay visible.
class SubscriptionRunner {
public:
    virtual ~SubscriptionRunner() = default;
    virtual CliAnswer run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                          std::optional<double> timeout, const CancelToken& cancel) = 0;
    virtual CliAnswer run(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                          std::optional<double> timeout, bool tools, const CancelToken& cancel)
    {
        (void)tools;
        return run(entry, messages, timeout, cancel);
    }
    virtual CliStatus status(const std::string& kind, const CancelToken& cancel) = 0;
};

} // namespace ostrel::ai
