#include "OstrelAppCore/Phone/ClaudeHookHandler.h"

#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelAppCore/Phone/ClaudeHook.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Phone/PhoneQuestions.h"
#include "OstrelPlatform/SerialQueue.h"

#include <cmath>

namespace ostrel::core {

namespace {

using ai::JSON;
using data::JSONValue;

ClaudeHookHandler::Timer defaultTimer()
{
    // One queue for every wait; it lives as long as the process.
    static auto* queue = new platform::SerialQueue("ostrel.claude.wait");
    return [](std::chrono::milliseconds delay, std::function<void()> fire) -> std::function<void()> {
        auto task = queue->after(delay, std::move(fire));
        return [task]() mutable { task.cancel(); };
    };
}

std::optional<std::string> text(const ai::JSONObject& args, std::string_view key)
{
    const JSON* value = args.find(key);
    const std::string* string = value ? value->stringPointer() : nullptr;
    return string ? std::optional<std::string>(*string) : std::nullopt;
}

// The last component of a path, trailing slashes ignored; none when nothing is left.
std::optional<std::string> lastComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty())
        return std::nullopt;
    return last;
}

ControlBridge::Reply empty()
{
    return {true, ""};
}

} // namespace

void ClaudeHookHandler::WaitTimer::arm(double seconds, std::function<void()> action)
{
    const auto delay = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
    std::function<void()> cancel = m_timer(delay, [state = std::weak_ptr<State>(m_state)] {
        const auto held = state.lock();
        if (!held)
            return;
        std::lock_guard lock(held->lock);
        if (!held->action)
            return;
        held->fired = true;
        held->action();
    });
    std::lock_guard lock(m_state->lock);
    m_state->action = std::move(action);
    m_state->cancel = std::move(cancel);
}

void ClaudeHookHandler::WaitTimer::disarm()
{
    std::function<void()> cancel;
    {
        // Taken while no action runs: after this none will.
        std::lock_guard lock(m_state->lock);
        m_state->action = nullptr;
        cancel = std::move(m_state->cancel);
    }
    if (cancel)
        cancel();
}

bool ClaudeHookHandler::WaitTimer::fired() const
{
    std::lock_guard lock(m_state->lock);
    return m_state->fired;
}

ClaudeHookHandler::ClaudeHookHandler(Phone phone, Audit audit, Approval approval, Dialog dialog, Timer timer)
    : m_phone(std::move(phone)), m_audit(std::move(audit)), m_approveAll(approval == Approval::AllowAll), m_dialog(std::move(dialog)),
      m_timer(timer ? std::move(timer) : defaultTimer())
{
}

ControlBridge::Reply ClaudeHookHandler::permission(const ai::JSONObject& args, const std::optional<QuestionAsker>& asker,
                                                  const platform::CancelToken& cancel)
{
    const auto service = m_phone ? m_phone() : nullptr;
    if (!service || !service->claudeHook())
        return empty();
    {
        std::lock_guard lock(m_lock);
        m_continuations.erase(text(args, "session_id").value_or(""));
    }
    const int configured = service->claudeWaitSeconds();
    const double wait = waitForTests.value_or(configured);
    const std::string tool = text(args, "tool_name").value_or(someTool);
    const auto question = ClaudeHook::describe(tool, args.find("tool_input"));
    const auto cwd = text(args, "cwd");
    const std::optional<std::string> target = cwd ? lastComponent(*cwd) : std::nullopt;

    phonecontrol::PhonePrompt prompt{std::string(phonecontrol::PhonePrompt::kindClaude),
                                     std::string(phonecontrol::PhonePrompt::sourceClaude),
                                     question.title,
                                     question.body,
                                     tool,
                                     target,
                                     std::string("Claude Code"),
                                     phonecontrol::PhonePrompt::yesNo,
                                     false};
    std::shared_ptr<phonecontrol::PhoneAsk> sent;
    try {
        sent = service->ask(std::move(prompt));
    } catch (const std::exception&) {
        // Asked only here then.
    }

    QuestionSpec spec;
    spec.title = question.title;
    spec.message = intro + question.body;
    spec.confirm = "Allow";
    spec.footnote = sent ? service->footnote()
                         : "If nobody answers in " + std::to_string(configured) + " seconds, Claude Code asks in its own window.";
    spec.asker = asker;

    WaitTimer timer(m_timer);
    RaceResult result;
    try {
        result = PhoneRace::run(
            sent ? std::make_shared<LinkQuestion>(sent) : nullptr, [&] { return timer.fired(); },
            [&](DialogHandle& handle) {
                if (m_approveAll)
                    return true;
                timer.arm(wait, [&handle] { handle.closeLocal(); });
                struct Disarm {
                    WaitTimer& timer;
                    ~Disarm() { timer.disarm(); }
                } disarm{timer};
                return m_dialog(spec, handle);
            },
            cancel);
    } catch (const QuestionRefused& notAsked) {
        return {true, JSON{{"decision", "deny"}, {"message", notAsked.what()}}.text()};
    }
    // The hook that went gets no answer, and nothing is written of a question nobody answered.
    if (cancel.isCancelled())
        return empty();
    if (timer.fired() && !result.phone)
        return empty();

    const bool allowed = result.yes;
    data::JSONObject detail;
    detail.set("asked", JSONValue(question.title));
    detail.set("source", JSONValue("claude-code"));
    if (result.phone)
        detail.set("via", JSONValue("phone"));
    if (m_audit)
        m_audit(allowed ? "mcp.allow" : "mcp.deny", tool, JSONValue(std::move(detail)));

    const std::optional<std::string> note = result.phone ? result.phone->note : std::nullopt;
    if (allowed) {
        if (note)
            service->queueForClaude("About the " + tool + " you were allowed: " + *note);
        return {true, JSON{{"decision", "allow"}}.text()};
    }
    const std::string message =
        note ? std::string(ClaudeHook::notAllowed) + " They said: " + *note : std::string(ClaudeHook::notAllowed);
    return {true, JSON{{"decision", "deny"}, {"message", message}}.text()};
}

ControlBridge::Reply ClaudeHookHandler::messages(const std::optional<std::string>& event,
                                                 const std::optional<std::string>& session)
{
    const auto service = m_phone ? m_phone() : nullptr;
    if (!service || !service->claudeHook())
        return empty();
    const std::string key = session.value_or("");
    const bool stop = event == "Stop";
    if (stop) {
        std::lock_guard lock(m_lock);
        if (const auto found = m_continuations.find(key);
            found != m_continuations.end() && found->second >= ClaudeHook::maxContinuations)
            return empty();
    }
    const std::vector<std::string> queued = service->takeForClaude();
    if (queued.empty()) {
        std::lock_guard lock(m_lock);
        m_continuations.erase(key);
        return empty();
    }
    {
        std::lock_guard lock(m_lock);
        if (stop)
            m_continuations[key] += 1;
        else
            m_continuations.erase(key);
    }
    std::string out;
    for (const auto& message : queued) {
        if (!out.empty())
            out += "\n\n";
        out += sentPrefix + message;
    }
    return {true, out};
}

} // namespace ostrel::core
