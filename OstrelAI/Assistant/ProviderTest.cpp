// The provider test: whether a configured model answers at all, and whether it calls tools. The
// result is stored on the entry only when the entry, loaded again after the slow probe, still
// describes the same model, so an edit made meanwhile is never overwritten.

#include "OstrelAI/Assistant/AssistantRunner.h"

#include "OstrelAI/Providers/ProviderCatalog.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::ai {

namespace {

constexpr size_t ApiCut = 60;
constexpr size_t PlanCut = 80;
constexpr size_t DetailCut = 400;
constexpr double PlanLimit = 300;

std::string quoted(std::string_view text, size_t cut)
{
    return "Answered \u201C" + platform::Text::prefixGraphemes(text, cut) + "\u201D";
}

TestResult failed(int64_t at, const AiError& error)
{
    return TestResult{at, false, false, platform::Text::prefixGraphemes(error.message(), DetailCut),
                      std::string(error.kindName())};
}

// The entry's model as a text compared in memory only: it holds the entry's secrets, so it is
// never stored, logged or shown.
std::string fingerprint(const ProviderEntry& entry)
{
    std::string out = entry.kind + '\x1f' + entry.model + '\x1f' + entry.baseUrl;
    for (const auto& [key, value] : entry.fields)     // std::map: ascending keys
        out += '\x1f' + key + "=" + value;
    return out;
}

} // namespace

TestResult AssistantRunner::probe(const ProviderEntry& entry, const CancelToken& cancel) const
{
    const int64_t at = std::chrono::duration_cast<std::chrono::seconds>(m_core->clocks.wall().time_since_epoch()).count();
    const ProviderDescriptor* row = ProviderCatalog::find(entry.kind);
    if (row && row->subscription) {
        try {
            if (!m_core->subscriptions)
                throw AiError("Plans are not available in this version of Ostrel", AiErrorKind::Config);
            const CliStatus status = m_core->subscriptions->status(entry.kind, cancel);
            if (!status.signedIn)
                throw AiError(status.detail.empty() ? "Not signed in" : status.detail, AiErrorKind::Auth);
            const CliAnswer reply = m_core->subscriptions->run(
                entry,
                {ChatMessage::system("You are testing a connection."),
                 ChatMessage::user("Use the get_magic_number tool once, then reply with only the word: ready")},
                PlanLimit, cancel);
            const bool tools = std::any_of(reply.toolLog.begin(), reply.toolLog.end(),
                                           [](const CliToolUse& use) { return use.name == AiTools::magicNumberName; });
            std::string detail = quoted(reply.text, PlanCut);
            if (reply.toolLog.empty())
                detail += " (without using the tool)";
            return TestResult{at, !reply.text.empty(), tools, std::move(detail), std::nullopt};
        } catch (const AiError& error) {
            return failed(at, error);
        }
    }

    ChatResult first;
    try {
        first = m_core->client->chat(entry, {ChatMessage::user("Reply with exactly the word: ready")}, std::nullopt, cancel);
    } catch (const AiError& error) {
        return failed(at, error);
    }
    const std::string answer = platform::Text::trimWhitespaceAndNewlines(first.text);
    std::string detail = quoted(answer, ApiCut);
    bool tools = false;
    try {
        const ChatResult second = m_core->client->chat(
            entry, {ChatMessage::user("Call the get_magic_number tool. Do not answer without calling it.")},
            std::vector<ToolSpec>{AiTools::magicNumber()->spec()}, cancel);
        tools = std::any_of(second.toolCalls.begin(), second.toolCalls.end(),
                            [](const ToolCall& call) { return call.name == AiTools::magicNumberName; });
    } catch (const AiError& error) {
        // Only a refused request says the model can't use tools; a passing fault (a time-out,
        // a limit, a key) must not be stored as that, or tools stay off until the next test.
        if (error.kind() != AiErrorKind::Bad)
            return failed(at, error);
    }
    if (!tools)
        detail += ". This model doesn't use tools, so it answers without looking anything up.";
    return TestResult{at, !answer.empty(), tools, std::move(detail), std::nullopt};
}

TestResult AssistantRunner::test(const std::string& id, const CancelToken& cancel) const
{
    const ProviderConfigPtr config = m_core->store->load();
    const ProviderEntryPtr entry = id.empty() ? nullptr : config->find(id);
    if (!entry)
        throw AiError("That model is no longer in the list", AiErrorKind::Config);
    const std::string before = fingerprint(*entry);
    const TestResult result = probe(*entry, cancel);
    const ProviderConfigPtr fresh = m_core->store->load();
    if (const ProviderEntryPtr now = fresh->find(id); now && fingerprint(*now) == before) {
        now->tested = result;
        m_core->store->save(*fresh);
    }
    return result;
}

} // namespace ostrel::ai
