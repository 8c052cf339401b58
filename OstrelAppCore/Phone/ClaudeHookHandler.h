#pragma once
// Claude Code's phone hooks, the application side. A permission request becomes a question
// shown here and sent to the paired phones at once; the first answer decides, and when nobody
// answers within the configured wait Claude Code asks in its own window. Each decision is
// audited. A messages request hands Claude Code what the person typed on the phone, at most
// eight Stop events in a row per Claude Code session. Both answer with an empty text while
// phone control or its Claude Code switch is off.
//
// Called on a connection's thread of the control socket; `permission` blocks there while the
// question is open, which goes as soon as the hook hangs up. One lock guards the continuation
// counts and is never held while calling out.

#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/PhoneRace.h"
#include "OstrelAppCore/Control/QuestionSpec.h"
#include "OstrelData/JSONValue.h"

#include "OstrelAI/Json/JSON.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::core {

class PhoneControlService;

class ClaudeHookHandler {
public:
    using Phone = std::function<std::shared_ptr<PhoneControlService>()>;
    using Audit = std::function<void(const std::string& event, const std::optional<std::string>& target,
                                     const data::JSONValue& detail)>;
    using Dialog = std::function<bool(const QuestionSpec& spec, DialogHandle& handle)>;
    // Runs `fire` once after `delay` unless the returned function is called first. Empty: a
    // timer queue of the handler's own.
    using Timer = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fire)>;

    static constexpr const char* intro = "Claude Code is asking for permission.\n\n";
    static constexpr const char* someTool = "a tool";
    static constexpr const char* sentPrefix = "The person sent this from their phone, through Ostrel: ";

    // The wait of one permission question: armed before the question shows, disarmed when it
    // returns. Once disarm() has returned the action neither runs nor is running; fired() stays
    // true once it has run.
    class WaitTimer {
    public:
        explicit WaitTimer(Timer timer) : m_timer(std::move(timer)) {}
        ~WaitTimer() { disarm(); }
        WaitTimer(const WaitTimer&) = delete;
        WaitTimer& operator=(const WaitTimer&) = delete;
        void arm(double seconds, std::function<void()> action);
        void disarm();
        bool fired() const;

    private:
        struct State {
            std::mutex lock;   // guards the fields below; held while the action runs
            std::function<void()> action;
            std::function<void()> cancel;
            bool fired = false;
        };
        Timer m_timer;
        std::shared_ptr<State> m_state = std::make_shared<State>();
    };

    ClaudeHookHandler(Phone phone, Audit audit, Approval approval, Dialog dialog, Timer timer = nullptr);

    // Replaces the configured wait of the on-screen question.
    std::optional<double> waitForTests;

    // `asker` is who the question names as asking; `cancel` ends it (the hook hung up).
    ControlBridge::Reply permission(const ai::JSONObject& args, const std::optional<QuestionAsker>& asker = std::nullopt,
                                    const platform::CancelToken& cancel = {});
    ControlBridge::Reply messages(const std::optional<std::string>& event, const std::optional<std::string>& session);

private:
    Phone m_phone;
    Audit m_audit;
    bool m_approveAll;
    Dialog m_dialog;
    Timer m_timer;
    std::mutex m_lock;   // guards m_continuations
    std::map<std::string, int> m_continuations;
};

} // namespace ostrel::core
