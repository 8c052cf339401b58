#include "OstrelAI/Assistant/AssistantRunner.h"

#include "OstrelAI/Providers/ProviderEntries.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::ai {

namespace {

constexpr size_t ReasonCut = 300;

std::string noCandidates(const ProviderConfig& config, AiSlot slot)
{
    if (config.providers.empty())
        return "No model is set up yet. Add one under Settings \u203a AI, and test it.";
    if (slot == AiSlot::Inline && config.inlineOrder.empty())
        return "No model is chosen for inline suggestions yet. Pick one under Settings \u203a AI.";
    return "None of the configured models has passed its test yet. Test one under Settings \u203a AI.";
}

std::string reasonOf(std::string_view text)
{
    return platform::Text::prefixGraphemes(text, ReasonCut);
}

} // namespace

AssistantRunner::AssistantRunner(std::shared_ptr<AiClient> client, std::shared_ptr<ProviderStore> store,
                                 std::shared_ptr<UsageSink> usage, std::shared_ptr<SubscriptionRunner> subscriptions,
                                 Clocks clocks)
{
    if (!clocks.wall)
        clocks.wall = [] { return std::chrono::system_clock::now(); };
    if (!clocks.steady)
        clocks.steady = [] { return std::chrono::steady_clock::now(); };
    m_core = std::make_shared<const Core>(
        Core{std::move(client), std::move(store), std::move(usage), std::move(subscriptions), std::move(clocks)});
}

Channel<AssistantEvent> AssistantRunner::ask(AssistantRequest request) const
{
    return makeStream<AssistantEvent>(
        [runner = AssistantRunner(m_core), request = std::move(request)](const Emit<AssistantEvent>& emit,
                                                                         const CancelToken& cancel) {
            runner.run(request, emit, cancel);
        });
}

AssistantAnswer AssistantRunner::answer(AssistantRequest request, const CancelToken& cancel) const
{
    Channel<AssistantEvent> events = ask(std::move(request));
    std::optional<AssistantAnswer> result;
    while (auto event = events.next(cancel)) {
        if (const auto* error = std::get_if<ErrorEvent>(&*event))
            result = AssistantAnswer{false, error->message, std::nullopt};
        else if (const auto* done = std::get_if<AnswerEvent>(&*event))
            result = AssistantAnswer{true, done->text, done->meta};
    }
    return result.value_or(AssistantAnswer{false, "No answer.", std::nullopt});
}

void AssistantRunner::run(const AssistantRequest& request, const Emit<AssistantEvent>& emit, const CancelToken& cancel) const
{
    const ProviderConfigPtr config = m_core->store->load();
    std::vector<ProviderEntryPtr> candidates = config->candidates(request.slot);
    if (request.onlyProvider)
        std::erase_if(candidates, [&](const ProviderEntryPtr& entry) { return entry->id != *request.onlyProvider; });
    if (candidates.empty()) {
        emit(ErrorEvent{noCandidates(*config, request.slot), {}});
        return;
    }
    const bool capped = config->monthlyCapUsd && m_core->usage->spentThisMonth() >= *config->monthlyCapUsd;

    std::vector<std::string> notes;
    for (const auto& entry : candidates) {
        cancel.throwIfCancelled();
        const std::string label = ProviderEntries::label(*entry);
        if (capped && Pricing::isCapped(*entry)) {
            notes.push_back(label + ": skipped, this month's spending cap is reached");
            continue;
        }
        if (request.providerGate) {
            if (const auto refusal = request.providerGate(*entry, cancel)) {
                notes.push_back(label + ": " + *refusal);
                emit(FallbackEvent{label, reasonOf(*refusal), AiErrorKind::Config});
                continue;
            }
        }
        emit(ModelEvent{entry->id, label, entry->model});
        const auto started = m_core->clocks.steady();
        std::vector<std::string> used;
        Attempt attempt;
        try {
            attempt = answerWith(*entry, request, emit, used, cancel);
        } catch (const AiError& error) {
            notes.push_back(label + ": " + error.message());
            emit(FallbackEvent{label, reasonOf(error.message()), error.kind()});
            continue;
        }
        const double seconds = std::chrono::duration<double>(m_core->clocks.steady() - started).count();
        AnswerMeta meta{entry->id, label, entry->kind, entry->model, std::move(used), notes,
                        Pricing::rounded(attempt.costUsd, 5), Pricing::rounded(seconds, 1)};
        emit(AnswerEvent{attempt.text.empty() ? "(no answer)" : attempt.text, std::move(meta)});
        return;
    }
    std::string message = "No model could answer:\n";
    for (size_t i = 0; i < notes.size(); ++i)
        message += (i ? "\n- " : "- ") + notes[i];
    emit(ErrorEvent{std::move(message), std::move(notes)});
}

} // namespace ostrel::ai
