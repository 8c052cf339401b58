#include "OstrelAppCore/Control/ToolQuestions.h"

#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelAI/Redactor.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace ostrel::core {

namespace {

constexpr std::string_view Source = "ostrel-mcp";
constexpr std::string_view RememberedNote = "Allowed until you sign out or quit Ostrel. Every use is written to the audit log.";

std::string allowedLine(const std::string& note)
{
    return "The person allowed this and added: " + note;
}

std::string refusal(const PhoneAnswer& answer)
{
    if (answer.note && !answer.note->empty())
        return std::string(ToolQuestions::refused) + " They said: " + *answer.note;
    return std::string(ToolQuestions::refused);
}

// An open question ends on the call's own cancel or on a reset of the questions while it is up
// (AI tools switched off), whichever comes first.
class QuestionCancel {
public:
    QuestionCancel(const ToolCallInfo* call, std::shared_ptr<platform::CancelSource> round)
        : m_round(std::move(round)), m_call(call ? call->cancel : platform::CancelToken()), m_reset(m_round->token())
    {
    }
    platform::CancelToken token() const { return m_either.token(); }

private:
    platform::CancelSource m_either;
    std::shared_ptr<platform::CancelSource> m_round;
    platform::CancelToken m_call;
    platform::CancelToken m_reset;
    // Last: either may run at once, while being made, if its token is cancelled already.
    std::stop_callback<std::function<void()>> m_onCall{m_call.stopToken(), [this] { m_either.cancel(); }};
    std::stop_callback<std::function<void()>> m_onReset{m_reset.stopToken(), [this] { m_either.cancel(); }};
};

} // namespace

std::vector<std::string> ToolCallInfo::notes() const
{
    std::lock_guard lock(m_mutex);
    return m_notes;
}

std::vector<std::string> ToolCallInfo::allowLines() const
{
    std::lock_guard lock(m_mutex);
    return m_allowLines;
}

void ToolCallInfo::add(std::string note, std::optional<std::string> allowLine) const
{
    std::lock_guard lock(m_mutex);
    m_notes.push_back(std::move(note));
    if (allowLine)
        m_allowLines.push_back(std::move(*allowLine));
}

ToolQuestions::ToolQuestions(Skips skips, Approval approval, Phone phone, Audit audit, Dialog dialog, Now now)
    : m_skips(std::move(skips)), m_approveAll(approval == Approval::AllowAll), m_phone(std::move(phone)), m_audit(std::move(audit)),
      m_dialog(std::move(dialog)), m_now(std::move(now))
{
}

data::JSONValue ToolQuestions::detail(const std::string& title, Answer answer, const ToolCallInfo* call) const
{
    return data::JSONValue::obj({
        {"asked", data::JSONValue(ai::Redactor::redact(title))},
        {"agent", call && call->client ? std::optional<data::JSONValue>(*call->client) : std::nullopt},
        {"auto", answer.automatic ? std::optional<data::JSONValue>(true) : std::nullopt},
        {"team", answer.team ? std::optional<data::JSONValue>(true) : std::nullopt},
        {"via", answer.phone ? std::optional<data::JSONValue>("phone") : std::nullopt},
        {"program", call && call->program ? std::optional<data::JSONValue>(*call->program) : std::nullopt},
    });
}

PhonePrompt ToolQuestions::prompt(std::string kind, const std::string& title, const std::string& message,
                                  const std::optional<Target>& target, AskOptions options, const ToolCallInfo* call) const
{
    PhonePrompt out;
    out.kind = std::move(kind);
    out.source = Source;
    out.title = ai::Redactor::redact(title);
    out.body = ai::Redactor::redact(message);
    if (call)
        out.tool = call->tool;
    if (target)
        out.target = target->name;
    out.session = call && call->client ? *call->client : "AI tool";
    if (!options.remembered)
        out.choices = std::vector<std::string>{"allow", "deny"};
    out.destructive = options.destructive;
    return out;
}

ToolQuestions::Answered ToolQuestions::ask(const std::string& title, const std::string& message,
                                           const std::string& confirm, const std::optional<Target>& target,
                                           AskOptions options, const ToolCallInfo* call)
{
    const auto [destructive, remembered, secret] = options;
    const std::optional<std::string> targetName = target ? std::optional(target->name) : std::nullopt;
    const QuestionCancel cancelled(call, round());
    const platform::CancelToken cancel = cancelled.token();
    if (!secret && m_skips && m_skips(target, destructive)) {
        m_audit("mcp.allow", targetName, detail(title, {.automatic = true}, call));
        return Answered::Skipped;
    }
    if (m_approveAll) {
        m_audit("mcp.allow", targetName, detail(title, {}, call));
        return remembered ? Answered::Session : Answered::Once;
    }
    if (cancel.isCancelled())
        throw ControlError(std::string(refused));
    const std::optional<QuestionAsker> asker = call ? call->asker : std::nullopt;
    if (refusalFor)
        if (const auto why = refusalFor(asker))
            throw ControlError(*why);

    std::shared_ptr<PhoneAsk> sent;
    const auto phone = m_phone ? m_phone() : nullptr;
    if (phone) {
        try {
            sent = phone->ask(prompt(destructive ? "delete" : "allow", title, message, target, options, call));
        } catch (const PhoneTooManyWaiting& tooMany) {
            throw ControlError(tooMany.what());
        }
    }
    QuestionSpec spec{title, std::string(intro) + message, confirm, destructive,
                      sent ? std::optional(phone->footnote()) : std::nullopt, asker};
    RaceResult result;
    try {
        result = PhoneRace::run(
            sent, [] { return false; }, [&](DialogHandle& handle) { return m_dialog(spec, handle); }, cancel);
    } catch (const QuestionRefused& notAsked) {
        throw ControlError(notAsked.what());
    }

    if (result.phone) {
        if (!result.phone->allow || cancel.isCancelled()) {
            m_audit("mcp.deny", targetName, detail(title, {.phone = true}, call));
            throw ControlError(refusal(*result.phone));
        }
        m_audit("mcp.allow", targetName, detail(title, {.phone = true}, call));
        if (result.phone->note && !result.phone->note->empty() && call)
            call->add(*result.phone->note, allowedLine(*result.phone->note));
        if (!remembered || !result.phone->remember)
            return Answered::Once;
        return *result.phone->remember == "hour" ? Answered::Hour
            : *result.phone->remember == "session" ? Answered::Session : Answered::Once;
    }
    if (!result.yes || cancel.isCancelled()) {
        m_audit("mcp.deny", targetName, detail(title, {}, call));
        throw ControlError(std::string(refused));
    }
    m_audit("mcp.allow", targetName, detail(title, {}, call));
    return remembered ? Answered::Session : Answered::Once;
}

void ToolQuestions::allow(const std::string& key, const std::string& title, const std::string& message,
                          const std::optional<Target>& target, const ToolCallInfo* call)
{
    allowWith(key, title, message, target, {.remembered = true}, call);
}

void ToolQuestions::allowSecret(const std::string& key, const std::string& title, const std::string& message,
                                const ToolCallInfo* call)
{
    allowWith(key, title, message, std::nullopt, {.remembered = true, .secret = true}, call);
}

void ToolQuestions::allowWith(const std::string& key, const std::string& title, const std::string& message,
                              const std::optional<Target>& target, AskOptions options, const ToolCallInfo* call)
{
    const auto since = round();
    {
        const QuestionCancel cancelled(call, since);
        std::unique_lock lock(m_mutex);
        m_keyFree.wait(lock, cancelled.token().stopToken(), [&] { return !m_asking.count(key); });
        if (cancelled.token().isCancelled())
            throw ControlError(std::string(refused));
        if (isAllowedLocked(key))
            return;
        m_asking.insert(key);
    }
    struct Asked {
        ToolQuestions& questions;
        const std::string& key;
        ~Asked()
        {
            {
                std::lock_guard lock(questions.m_mutex);
                questions.m_asking.erase(key);
            }
            questions.m_keyFree.notify_all();
        }
    } asked{*this, key};
    const Answered answer = ask(title, message + "\n\n" + std::string(RememberedNote), "Allow", target, options, call);
    std::lock_guard lock(m_mutex);
    // An answer whose caller went meanwhile, or that the questions' reset overtook, is not kept.
    if (since != m_round || (call && call->cancel.isCancelled()))
        throw ControlError(std::string(refused));
    if (answer == Answered::Hour)
        m_allowedUntil[key] = m_now().addingSeconds(3600);
    else if (answer == Answered::Session)
        m_allowed.insert(key);
}

bool ToolQuestions::isAllowed(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    return isAllowedLocked(key);
}

bool ToolQuestions::isAllowedLocked(const std::string& key)
{
    if (m_allowed.count(key))
        return true;
    const auto found = m_allowedUntil.find(key);
    if (found == m_allowedUntil.end())
        return false;
    if (found->second > m_now())
        return true;
    m_allowedUntil.erase(found);
    return false;
}

bool ToolQuestions::teamAsk(const std::string& title, const std::string& message, const ToolCallInfo* call)
{
    if (m_approveAll) {
        m_audit("mcp.allow", std::nullopt, detail(title, {.team = true}, call));
        return true;
    }
    const QuestionCancel cancelled(call, round());
    const platform::CancelToken cancel = cancelled.token();
    if (refusalFor && refusalFor(call ? call->asker : std::nullopt)) {
        m_audit("mcp.deny", std::nullopt, detail(title, {.team = true}, call));
        return false;
    }
    std::shared_ptr<PhoneAsk> sent;
    const auto phone = m_phone ? m_phone() : nullptr;
    if (phone) {
        try {
            sent = phone->ask(prompt("team", title, message, std::nullopt, {}, call));
        } catch (const std::exception&) {
            m_audit("mcp.deny", std::nullopt, detail(title, {.team = true}, call));
            return false;
        }
    }
    const std::optional<QuestionAsker> asker = call ? call->asker : std::nullopt;
    QuestionSpec spec{title, std::string(intro) + message, "Allow", false,
                      sent ? std::optional(phone->footnote()) : std::nullopt, asker};
    RaceResult result;
    try {
        result = PhoneRace::run(
            sent, [] { return false; }, [&](DialogHandle& handle) { return m_dialog(spec, handle); }, cancel);
    } catch (const QuestionRefused&) {
        m_audit("mcp.deny", std::nullopt, detail(title, {.team = true}, call));
        return false;
    }
    const bool yes = result.yes && !cancel.isCancelled();
    if (result.phone && result.phone->note && !result.phone->note->empty() && call)
        call->add(*result.phone->note, yes ? std::optional(allowedLine(*result.phone->note)) : std::nullopt);
    m_audit(yes ? "mcp.allow" : "mcp.deny", std::nullopt, detail(title, {.team = true, .phone = result.phone.has_value()}, call));
    return yes;
}

void ToolQuestions::forget(const std::string& key)
{
    std::lock_guard lock(m_mutex);
    m_allowed.erase(key);
    m_allowedUntil.erase(key);
}

void ToolQuestions::reset()
{
    std::shared_ptr<platform::CancelSource> ended;
    {
        std::lock_guard lock(m_mutex);
        m_allowed.clear();
        m_allowedUntil.clear();
        ended = std::exchange(m_round, std::make_shared<platform::CancelSource>());
    }
    ended->cancel();   // closes the open questions' alerts, outside the lock
}

std::shared_ptr<platform::CancelSource> ToolQuestions::round()
{
    std::lock_guard lock(m_mutex);
    return m_round;
}

} // namespace ostrel::core
