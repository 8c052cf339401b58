#pragma once
// The one object that asks the person before an AI tool's call touches something sensitive:
// it skips what the no-prompts mode covers and what was allowed earlier, races the on-screen
// alert against the paired phones, audits every decision and gives the caller an answer or a
// ControlError the AI tool reads. Questions come from the calls' own threads; the alert itself
// runs on the main thread inside `dialog`. The remembered answers are guarded by one mutex.

#include "OstrelAppCore/Control/ControlNoPrompt.h"
#include "OstrelAppCore/Control/PhoneRace.h"
#include "OstrelAppCore/Control/QuestionSpec.h"
#include "OstrelData/JSONValue.h"
#include "OstrelData/Timestamp.h"

#include "OstrelPlatform/CancelToken.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::core {

// The facts of one tool call, passed down to everything that runs for it.
class ToolCallInfo {
public:
    ToolCallInfo(std::string tool, std::optional<std::string> client, platform::CancelToken cancel = {},
                 std::optional<QuestionAsker> asker = std::nullopt, std::optional<std::string> program = std::nullopt)
        : tool(std::move(tool)), client(std::move(client)), cancel(std::move(cancel)), asker(std::move(asker)),
          program(std::move(program))
    {
    }
    const std::string tool;
    const std::optional<std::string> client;    // the AI tool's own name, when it gave one
    const platform::CancelToken cancel;
    // Who the call's questions are asked for: they wait and are refused together.
    const std::optional<QuestionAsker> asker;
    // The executable the kernel names for the caller, beside the name it claims.
    const std::optional<std::string> program;

    std::vector<std::string> notes() const;
    std::vector<std::string> allowLines() const;
    void add(std::string note, std::optional<std::string> allowLine) const;

private:
    mutable std::mutex m_mutex;                 // guards m_notes and m_allowLines
    mutable std::vector<std::string> m_notes;
    mutable std::vector<std::string> m_allowLines;
};

class ToolQuestions {
public:
    enum class Answered { Skipped, Once, Hour, Session };
    using Target = ControlNoPrompt::Target;
    // How a question is put.
    struct AskOptions {
        bool destructive = false;   // a deletion: put as one, and skipped only where deletions are
        bool remembered = false;    // the answer may be kept for the hour or the session
        bool secret = false;        // hands a saved secret over: never skipped by the no-prompts mode
    };

    using Skips = std::function<bool(const std::optional<Target>& target, bool destructive)>;
    using Phone = std::function<std::shared_ptr<ToolPhone>()>;
    using Audit = std::function<void(const std::string& event, const std::optional<std::string>& target, data::JSONValue detail)>;
    using Dialog = std::function<bool(const QuestionSpec& spec, DialogHandle& handle)>;
    using Now = std::function<data::Timestamp()>;

    static constexpr std::string_view intro =
        "A program on this computer (an AI tool such as Claude Code) is asking through Ostrel's tool connection.\n\n";
    static constexpr std::string_view refused = "The person did not allow this.";

    ToolQuestions(Skips skips, Approval approval, Phone phone, Audit audit, Dialog dialog, Now now = data::Timestamp::now);

    // Why a question of this asker would not be put now (the question queue is full, or the
    // person refused the rest of its questions), asked before the phones are: set by the owner
    // of the dialog; empty puts every question.
    std::function<std::optional<std::string>(const std::optional<QuestionAsker>& asker)> refusalFor;

    // Asks one question. Throws ControlError when refused (or when the call was cancelled
    // while it waited), and when too many questions already wait on the phones.
    Answered ask(const std::string& title, const std::string& message, const std::string& confirm,
                 const std::optional<Target>& target, AskOptions options, const ToolCallInfo* call);
    // Returns when `key` is allowed, now or earlier; throws as `ask`.
    void allow(const std::string& key, const std::string& title, const std::string& message,
               const std::optional<Target>& target, const ToolCallInfo* call);
    // The same for a question that hands a saved secret over.
    void allowSecret(const std::string& key, const std::string& title, const std::string& message, const ToolCallInfo* call);
    bool isAllowed(const std::string& key);
    // Drops what was remembered under `key`.
    void forget(const std::string& key);
    // A question team policy requires: never remembered, never skipped, never throws.
    bool teamAsk(const std::string& title, const std::string& message, const ToolCallInfo* call);
    // Forgets every answer and ends every question still open as refused: an answer given to
    // one after this counts for nothing and is not remembered.
    void reset();

private:
    void allowWith(const std::string& key, const std::string& title, const std::string& message,
                   const std::optional<Target>& target, AskOptions options, const ToolCallInfo* call);
    PhonePrompt prompt(std::string kind, const std::string& title, const std::string& message,
                       const std::optional<Target>& target, AskOptions options, const ToolCallInfo* call) const;
    // How an answer came, for its audit entry.
    struct Answer {
        bool automatic = false;   // skipped by the person's own no-prompt rule
        bool team = false;        // a question the team policy asked for
        bool phone = false;       // answered on a paired phone
    };
    data::JSONValue detail(const std::string& title, Answer answer, const ToolCallInfo* call) const;
    std::shared_ptr<platform::CancelSource> round();

    Skips m_skips;
    bool m_approveAll;
    Phone m_phone;
    Audit m_audit;
    Dialog m_dialog;
    Now m_now;
    bool isAllowedLocked(const std::string& key);

    std::mutex m_mutex;                                     // guards the four below
    std::set<std::string> m_allowed;
    std::map<std::string, data::Timestamp> m_allowedUntil;
    // The keys with a question open: a call asking for the same waits for that answer, so a
    // burst of calls that need one answer puts one question.
    std::set<std::string> m_asking;
    std::condition_variable_any m_keyFree;
    // Cancelled by reset(), then replaced: the questions asked since the last reset wait on it.
    std::shared_ptr<platform::CancelSource> m_round = std::make_shared<platform::CancelSource>();
};

} // namespace ostrel::core
