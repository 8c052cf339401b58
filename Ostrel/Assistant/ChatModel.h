#pragma once
// The in-app assistant's one conversation of a signed-in period: the questions asked, the
// answers as they stream in, the models that may answer and their order, the tools switch,
// and whether a question carries its tab's recent output. The AI service does the work; this
// turns its stream of events into published state. Also the answers' suggestions: the action
// buttons and putting a command for this computer on a local shell's prompt. Nothing here runs
// a suggested command: text goes onto a prompt without a line end.
//
// Main thread. Each answer's stream is read on a worker of its own and every event is posted
// to the main queue, where it is applied only while the answer has not been stopped.

#include "Ostrel/UI/Published.h"

#include "OstrelAI/Assistant/AnswerParser.h"
#include "OstrelAI/Assistant/AssistantContext.h"
#include "OstrelAI/Assistant/AssistantRecords.h"
#include "OstrelAI/Chat/ChatModel.h"
#include "OstrelData/Guid.h"
#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {
class AiService;
class AssistantToolbox;
} // namespace ostrel::core

namespace ostrel::app {

class AppState;
class SessionTab;

// A command the model offered for a tab's prompt: shown with "Put on prompt", typed only when
// the person clicks it, and then only onto that tab's empty shell prompt.
struct ChatProposal {
    std::string command;
    std::string label;                  // the tab as the model was told it
    std::weak_ptr<SessionTab> tab;
    std::string note;                   // what the last click did
};

// One answer as it streams in; identified by `id`.
class ChatAnswer {
public:
    const data::Guid id = data::Guid::random();
    Published<std::string> live;
    Published<std::string> meta{std::string("Thinking\u2026")};
    Published<std::vector<ai::AnswerBlock>> blocks;
    Published<std::vector<std::string>> notes;
    Published<std::optional<std::string>> error;
    Published<bool> done{false};
    Published<std::vector<std::string>> toolLines;
    Published<std::vector<std::shared_ptr<ChatProposal>>> proposals;
    std::weak_ptr<SessionTab> asked;
    ai::AssistantContext context = ai::AssistantContext::none();
};

// One entry of the conversation as shown.
struct ChatItem {
    enum class Kind { Hint, Mine, Answer, Setup };
    Kind kind = Kind::Hint;
    data::Guid id = data::Guid::random();
    std::string text;                       // Mine: the question
    std::shared_ptr<ChatAnswer> answer;     // Answer

    static ChatItem hint() { return {}; }
    static ChatItem mine(std::string question) { return {Kind::Mine, data::Guid::random(), std::move(question), nullptr}; }
    static ChatItem of(std::shared_ptr<ChatAnswer> answer)
    {
        const data::Guid id = answer->id;
        return {Kind::Answer, id, {}, std::move(answer)};
    }
    static ChatItem setup() { return {Kind::Setup, data::Guid::random(), {}, nullptr}; }
};

class ChatModel : public std::enable_shared_from_this<ChatModel> {
    struct Private {};

public:
    // The answer in progress: Stop, clear() and signing out cancel it.
    struct Work {
        platform::CancelSource cancel;
    };
    // Runs `task` on the main thread after `delay`; the application's is a main-queue timer.
    using After = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

    static std::shared_ptr<ChatModel> make(std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app,
                                           std::shared_ptr<core::AssistantToolbox> toolbox, After after = {});
    ChatModel(Private, std::shared_ptr<core::AiService> ai, const std::shared_ptr<AppState>& app,
              std::shared_ptr<core::AssistantToolbox> toolbox, After after);
    ChatModel(const ChatModel&) = delete;
    ChatModel& operator=(const ChatModel&) = delete;

    const std::shared_ptr<core::AiService> ai;
    Published<std::vector<ChatItem>> items;
    Published<std::string> input;
    Published<bool> share{true};
    Published<bool> running{false};
    Published<std::vector<std::pair<std::string, std::string>>> candidates;   // id, label
    Published<int64_t> focusRequest{0};
    const std::shared_ptr<core::AssistantToolbox> toolbox;
    Published<bool> toolsOn{false};
    Published<std::string> toolsNote;
    std::vector<ai::ChatMessage> history;
    std::shared_ptr<Work> work;
    // Raised after every change the model makes, so a view can follow a streaming answer.
    Published<uint64_t> changes{0};
    // The Models page's reloads, set by the assistant center once that page's model exists.
    std::function<void()> reloadModels;
    std::function<void()> reloadSpending;

    // Accepts a question that is not blank while no answer runs, and starts its answer.
    void ask(const std::string& text, const std::shared_ptr<SessionTab>& beside);
    // Stops a running answer and empties the conversation.
    void clear();
    void refreshTools();
    void setTools(bool on);
    // Reload the models that may answer, or move one to the front, on the main queue.
    void refreshCandidates();
    void prefer(const std::string& id);
    struct ShareLabel {
        std::string text;
        bool allowed = false;
        bool operator==(const ShareLabel&) const = default;
    };
    ShareLabel shareLabel(const std::shared_ptr<SessionTab>& tab) const;

    struct ActionLook {
        std::string label;
        std::string help;
        bool needsClient = false;
        bool operator==(const ActionLook&) const = default;
    };
    static ActionLook describe(const ai::AssistantAction& action);
    void run(const ai::AssistantAction& action, const ChatAnswer& answer);
    // Puts the line on a ready local shell's prompt, opening one when none is ready. Gives the
    // refusal of a line that may not be typed, and then types nothing.
    std::optional<std::string> insertLocal(const std::string& line);
    // A line holding a control character (C0 but the tab, DEL, C1) could run differently from
    // what the person reads: it is never typed.
    static std::optional<std::string> refusal(const std::string& line);
    // The person's click on "Put on prompt": the proposal's tab must still be at an empty shell
    // prompt, and a command the linter calls dangerous is asked about first. Types without a
    // line end and leaves the focus where it is; gives the sentence of what happened.
    std::string putOnPrompt(ChatProposal& proposal);

    static constexpr const char* controlRefusal = "The command can't contain control characters.";

private:
    void answer(const std::string& question, const std::shared_ptr<SessionTab>& beside, const std::shared_ptr<Work>& work);
    void apply(ChatAnswer& answer, const ai::AssistantEvent& event, const std::string& question,
               std::vector<std::string>& fallbacks, std::vector<ai::AnswerBlock> parsed);
    void finish(ChatAnswer& answer, std::exception_ptr error, const std::shared_ptr<Work>& work);
    void announce() { changes.set(changes.get() + 1); }
    void waitThenType(std::shared_ptr<SessionTab> tab, std::string line, int checks);

    std::weak_ptr<AppState> m_app;
    After m_after;
};

} // namespace ostrel::app
