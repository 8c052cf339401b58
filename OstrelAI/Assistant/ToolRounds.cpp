// One model's attempt at a request: a plan entry is answered by the person's own plan in one
// go; any other entry through the API client in rounds of model calls and tool runs, until the
// model answers without tools or the step limit is used up. Every call that returns is priced
// and recorded.

#include "OstrelAI/Assistant/AssistantRunner.h"

#include "OstrelAI/Providers/ProviderCatalog.h"
#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::ai {

namespace {

const std::string OutOfSteps = "I checked a lot and ran out of steps before finishing. Ask again more specifically.";

std::string toolLabel(const AssistantRequest& request, const std::string& name)
{
    for (const auto& tool : request.tools)
        if (tool && tool->name() == name)
            return tool->label();
    return name;
}

std::string malformedArguments(const std::string& name)
{
    return "The arguments for " + name + " were not one JSON object, so " + name +
           " was not run. Call it again with its arguments as a JSON object.";
}

std::string notRunPastTheBound(const std::string& name)
{
    return name + " was not run: one round runs at most " + std::to_string(AssistantRunner::maxCallsPerRound)
        + " tool calls. Call it again in the next round if it is still needed.";
}

// What an attempt's text may still hold: pieces pass until maxAnswerCharacters are used, or
// four bytes a character of them: a character may carry any number of marks, so one letter
// under a million accents is one character.
class TextBound {
public:
    // The part of `piece` within the bound; once it is passed, `cut` is set and nothing more
    // passes.
    std::string take(std::string_view piece)
    {
        if (cut)
            return {};
        bool over = false;
        if (piece.size() > m_bytesLeft) {
            size_t end = m_bytesLeft;
            while (end > 0 && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80)
                --end;   // never inside a character's bytes
            piece = piece.substr(0, end);
            over = true;
        }
        const size_t count = platform::Text::graphemeCount(piece);
        if (count <= m_left && !over) {
            m_left -= count;
            m_bytesLeft -= piece.size();
            return std::string(piece);
        }
        cut = true;
        std::string kept = platform::Text::prefixGraphemes(piece, m_left);
        m_left = m_bytesLeft = 0;
        return kept;
    }
    // What the model writes that is not shown (a tool call's name and arguments) counts too.
    void spend(std::string_view piece) { take(piece); }
    bool cut = false;

private:
    size_t m_left = AssistantRunner::maxAnswerCharacters;
    size_t m_bytesLeft = 4 * AssistantRunner::maxAnswerCharacters;
};

// The model refused the tool list: the only failure that is retried, without tools.
bool refusedTools(const AiError& error)
{
    return error.kind() == AiErrorKind::Bad && platform::Text::containsCaseInsensitive(error.message(), "tool");
}

} // namespace

void AssistantRunner::addNoToolsContext(std::vector<ChatMessage>& messages, const AssistantRequest& request,
                                        const CancelToken& cancel)
{
    if (!request.noToolsContext)
        return;
    std::string context;
    try {
        context = request.noToolsContext(cancel);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // The context is a courtesy: a model without tools still answers without it.
        context.clear();
    }
    if (!context.empty())
        context = Redactor::redact(context);
    const std::string addition =
        "\n\nYour tools are unavailable with this model. Here is the current context instead:\n" + context;
    for (auto& message : messages) {
        if (message.role == ChatRole::System) {
            message.content += addition;
            return;
        }
    }
    messages.insert(messages.begin(), ChatMessage::system(platform::Text::trimWhitespaceAndNewlines(addition)));
}

std::string AssistantRunner::cutSentence()
{
    return "The answer was cut at " + std::to_string(maxAnswerCharacters) + " characters.";
}

AssistantRunner::Attempt AssistantRunner::answerWith(const ProviderEntry& entry, const AssistantRequest& request,
                                                     const Emit<AssistantEvent>& emit, std::vector<std::string>& usedTools,
                                                     const CancelToken& cancel) const
{
    if (ProviderCatalog::isSubscription(entry.kind))
        return planAnswer(entry, request, emit, usedTools, cancel);
    return apiAnswer(entry, request, emit, usedTools, cancel);
}

double AssistantRunner::recordCall(const ProviderEntry& entry, const AssistantRequest& request, const Usage& usage,
                                   std::optional<double> reported) const
{
    const Pricing::Price price = Pricing::price(entry, usage, reported);
    m_core->usage->record(UsageRecord{m_core->clocks.wall(), entry.id, entry.kind, entry.model, request.slot, usage.tokensIn,
                                      usage.tokensOut, price.costUsd, price.source});
    return price.costUsd;
}

AssistantRunner::Attempt AssistantRunner::planAnswer(const ProviderEntry& entry, const AssistantRequest& request,
                                                     const Emit<AssistantEvent>& emit, std::vector<std::string>& usedTools,
                                                     const CancelToken& cancel) const
{
    if (!m_core->subscriptions)
        throw AiError("Plans are not available in this version of Ostrel", AiErrorKind::Config);
    const CliAnswer reply = m_core->subscriptions->run(entry, request.messages, std::nullopt, !request.noTools, cancel);
    for (const auto& use : reply.toolLog) {
        usedTools.push_back(use.name);
        emit(ToolEvent{use.name, toolLabel(request, use.name), use.args});
    }
    TextBound bound;
    std::string text = bound.take(reply.text);
    if (bound.cut)
        text += "\n\n" + cutSentence();
    if (!text.empty())
        emit(TextEvent{text});
    const double cost = recordCall(entry, request, reply.usage, std::nullopt);
    return {std::move(text), cost};
}

AssistantRunner::Attempt AssistantRunner::apiAnswer(const ProviderEntry& entry, const AssistantRequest& request,
                                                    const Emit<AssistantEvent>& emit, std::vector<std::string>& usedTools,
                                                    const CancelToken& cancel) const
{
    std::vector<ChatMessage> messages = request.messages;
    std::vector<ToolSpec> offer;
    if (!(entry.tested && !entry.tested->tools))
        for (const auto& tool : request.tools)
            if (tool)
                offer.push_back(tool->spec());
    if (offer.empty() && !request.tools.empty())
        addNoToolsContext(messages, request, cancel);

    const int64_t limit = std::max<int64_t>(request.maxRounds, 1);
    int64_t calls = 0;
    double total = 0;
    TextBound bound;
    for (;;) {
        ChatResult result;
        try {
            if (request.stream) {
                ChatAccumulator fold;
                Channel<ChatDelta> pieces = m_core->client->stream(entry, messages, offer);
                // Past the bound the rest of the stream is not read: letting go of it ends it.
                while (auto delta = pieces.next(cancel)) {
                    if (delta->text && !delta->text->empty()) {
                        delta->text = bound.take(*delta->text);
                        if (!delta->text->empty())
                            emit(TextEvent{*delta->text});
                    }
                    if (delta->toolCall && !bound.cut) {
                        bound.spend(delta->toolCall->name.value_or(""));
                        bound.spend(delta->toolCall->argumentsFragment.value_or(""));
                    }
                    fold.add(*delta);
                    if (bound.cut)
                        break;
                }
                result = fold.toResult();
            } else {
                result = m_core->client->chat(entry, messages, offer, cancel);
                result.text = bound.take(result.text);
                if (!result.text.empty())
                    emit(TextEvent{result.text});
                for (const auto& call : result.toolCalls) {
                    bound.spend(call.name);
                    bound.spend(JSON(call.args).text());
                }
            }
        } catch (const AiError& error) {
            if (!refusedTools(error) || offer.empty())
                throw;
            addNoToolsContext(messages, request, cancel);
            if (++calls >= limit)
                return {OutOfSteps, total};
            offer.clear();
            continue;
        }
        const double cost = recordCall(entry, request, result.usage, result.costUsd);
        if (bound.cut) {
            // A cut answer ends here, tool calls and all.
            emit(TextEvent{"\n\n" + cutSentence()});
            return {result.text + "\n\n" + cutSentence(), total + cost};
        }
        if (result.toolCalls.empty())
            return {result.text, total + cost};
        messages.push_back(ChatMessage::assistant(result.text, result.toolCalls, result.providerState));
        size_t taken = 0;
        for (const auto& call : result.toolCalls) {
            if (++taken > maxCallsPerRound) {
                // Every call is answered under its own id, as the provider expects.
                messages.push_back(ChatMessage::tool(call.id, call.name, notRunPastTheBound(call.name)));
                continue;
            }
            if (call.malformed) {
                // Never run with arguments it did not give: the model is told, by the tool's name.
                messages.push_back(ChatMessage::tool(call.id, call.name, malformedArguments(call.name)));
                continue;
            }
            usedTools.push_back(call.name);
            emit(ToolEvent{call.name, toolLabel(request, call.name), call.args});
            std::string output = AiTools::call(request.tools, call.name, call.args, cancel);
            messages.push_back(ChatMessage::tool(call.id, call.name, std::move(output)));
        }
        total += cost;
        if (++calls >= limit)
            return {OutOfSteps, total};
    }
}

} // namespace ostrel::ai
