// Claude Code's phone hooks: the hook's answer against a control socket served in the test
// (what it sends, what it prints for each reply, nothing without a listener), the question's
// wording, and the handler over a real phone-control service whose phone is played by the test
// (its prompt frames opened with the phone's keys, its answers given to the link), with a
// dialog and a wait timer the test drives through every ending of the race.

#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Json/JsonConversion.h"
#include "OstrelAppCore/Phone/ClaudeHook.h"
#include "OstrelAppCore/Phone/ClaudeHookHandler.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"

#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"
#include "testsupport/TempHome.h"

#include "PhoneFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

using namespace ostrel;
using namespace std::chrono_literals;
using ai::JSON;
namespace ClaudeHook = core::ClaudeHook;
using core::ClaudeHookHandler;
using core::ControlBridge::Reply;

namespace {

ai::JSONObject object(const std::string& json)
{
    return *JSON::parse(std::string_view(json))->objectValue();
}

// A control socket that answers each envelope with the next scripted reply.
struct Bridge {
    testsupport::TempDir folder{"ostrel-hook"};
    std::string path = (folder.path() / "control.sock").string();
    std::mutex lock;   // guards seen and reply
    std::vector<std::string> seen;   // "name args"
    Reply reply{true, ""};
    std::shared_ptr<core::ControlBridge::Server> server = core::ControlBridge::serve(
        path, std::nullopt,
        [this](const std::string& name, const ai::JSONObject& args, const platform::CancelToken&) {
            std::lock_guard guard(lock);
            seen.push_back(name + " " + JSON(args).text());
            return reply;
        },
        nullptr);

    std::optional<std::string> hook(const std::string& input, Reply answer)
    {
        {
            std::lock_guard guard(lock);
            reply = std::move(answer);
        }
        return ClaudeHook::answer(input, path);
    }
    std::vector<std::string> requests()
    {
        std::lock_guard guard(lock);
        return seen;
    }
};

} // namespace

TEST(ClaudeHook, PermissionOutputIsClaudeCodesAnswer)
{
    const std::vector<std::tuple<bool, std::optional<std::string>, std::string>> cases = {
        {true, "ignored", R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
        {false, std::nullopt,
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The person did not allow this.","interrupt":false}}})"},
        {false, " \t ",
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The person did not allow this.","interrupt":false}}})"},
        {false, " no \n",
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":" no \n","interrupt":false}}})"},
        {false, "\n",
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"\n","interrupt":false}}})"},
    };
    for (const auto& [allow, message, expected] : cases)
        EXPECT_EQ(ClaudeHook::permissionOutput(allow, message), expected);
}

TEST(ClaudeHook, TheHookSendsTheEventAndPrintsTheAnswer)
{
    Bridge bridge;
    // Inputs that are no event of ours make no connection.
    for (const std::string input : {"", "null", "[1]", "{", R"({"tool_name":"Bash"})", R"({"hook_event_name":7})",
                                    R"({"hook_event_name":"PreToolUse"})"})
        EXPECT_EQ(bridge.hook(input, {true, R"({"decision":"allow"})"}), std::nullopt) << input;
    EXPECT_TRUE(bridge.requests().empty());

    struct Case {
        std::string input;
        Reply reply;
        std::optional<std::string> printed;
        std::string sent;
    };
    const std::string allowed = ClaudeHook::permissionOutput(true, std::nullopt);
    const std::vector<Case> cases = {
        {R"({"hook_event_name":"PermissionRequest"})", {true, R"({"decision":"allow","message":"x"})"}, allowed,
         R"(phone-permission {"tool_name":"","tool_input":null})"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"},"cwd":5,"session_id":"s1","x":1})",
         {true, R"({"decision":"deny","message":"   "})"}, ClaudeHook::permissionOutput(false, std::nullopt),
         R"(phone-permission {"tool_name":"Bash","tool_input":{"command":"ls"},"session_id":"s1"})"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":3,"cwd":"/src/app"})",
         {true, R"({"decision":"deny","message":"Not now."})"}, ClaudeHook::permissionOutput(false, "Not now."),
         R"(phone-permission {"tool_name":"","tool_input":null,"cwd":"/src/app"})"},
        {R"({"hook_event_name":"PermissionRequest"})", {true, R"({"decision":"deny","message":7})"},
         ClaudeHook::permissionOutput(false, std::nullopt), ""},
        {R"({"hook_event_name":"PermissionRequest"})", {true, R"({"decision":"maybe"})"}, std::nullopt, ""},
        {R"({"hook_event_name":"PermissionRequest"})", {true, R"({"message":"x"})"}, std::nullopt, ""},
        {R"({"hook_event_name":"PermissionRequest"})", {true, "not json"}, std::nullopt, ""},
        {R"({"hook_event_name":"PermissionRequest"})", {true, ""}, std::nullopt, ""},
        {R"({"hook_event_name":"PermissionRequest"})", {false, R"({"decision":"allow"})"}, std::nullopt, ""},
        {R"({"hook_event_name":"Stop","session_id":"s2"})", {true, " \n"}, std::nullopt,
         R"(phone-messages {"event":"Stop","session_id":"s2"})"},
        {R"({"hook_event_name":"Stop","session_id":{}})", {true, " kept space"}, R"({"decision":"block","reason":" kept space"})",
         R"(phone-messages {"event":"Stop"})"},
        {R"({"hook_event_name":"UserPromptSubmit"})", {true, "From the phone"},
         R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"From the phone"}})",
         R"(phone-messages {"event":"UserPromptSubmit"})"},
        {R"({"hook_event_name":"UserPromptSubmit"})", {false, "From the phone"}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.reply.text);
        const size_t before = bridge.requests().size();
        EXPECT_EQ(bridge.hook(c.input, c.reply), c.printed);
        const auto requests = bridge.requests();
        ASSERT_EQ(requests.size(), before + 1);
        if (!c.sent.empty()) {
            EXPECT_EQ(requests.back(), c.sent);
        }
    }

    // Nothing listening: nothing printed.
    bridge.server->stop();
    EXPECT_EQ(ClaudeHook::answer(R"({"hook_event_name":"PermissionRequest"})", bridge.path), std::nullopt);
    EXPECT_EQ(ClaudeHook::answer(R"({"hook_event_name":"Stop"})", (bridge.folder.path() / "none.sock").string()), std::nullopt);
}

TEST(ClaudeHook, TheQuestionIsWordedFromTheToolAndItsInput)
{
    const std::string seven(700, 'x');
    struct Case {
        std::string tool;
        std::optional<std::string> input;
        std::string title;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"Bash", R"({"command":"ls -la","description":"List the files"})", "Let Claude Code run a command?",
         "List the files\n\nls -la"},
        {"PowerShell", R"({"command":"dir"})", "Let Claude Code run a command?", "dir"},
        {"Edit", R"({"file_path":"/src/a.c","old_string":"x"})", "Let Claude Code change a file?", "/src/a.c"},
        {"NotebookEdit", R"({"notebook_path":"/n.ipynb"})", "Let Claude Code change a file?", "/n.ipynb"},
        {"WebFetch", R"({"url":"https://example.test"})", "Let Claude Code open a web page?", "https://example.test"},
        {"WebSearch", R"({"query":"qt alert"})", "Let Claude Code search the web?", "qt alert"},
        {"mcp__github__create_issue", R"({"title":"t"})", "Let Claude Code use github: create_issue?", R"({"title":"t"})"},
        {"Read", R"({"file_path":"/etc/hosts"})", "Let Claude Code use Read?", "/etc/hosts"},
        {"bash", R"({"command":"ls"})", "Let Claude Code use bash?", "ls"},
        {"a tool", std::nullopt, "Let Claude Code use a tool?", ""},
        {"Task", "null", "Let Claude Code use Task?", ""},
        {"Task", R"({"description":"Only this"})", "Let Claude Code use Task?", "Only this\n\n{\"description\":\"Only this\"}"},
        {"Task", R"({"description":"","command":"c"})", "Let Claude Code use Task?", "c"},
        {"Task", R"({"prompt":")" + seven + R"("})", "Let Claude Code use Task?",
         (R"({"prompt":")" + seven).substr(0, 600) + "\u2026"},
        {"Task", "[1,2]", "Let Claude Code use Task?", "[1,2]"},
        {"Bash", R"({"command":7,"url":"u"})", "Let Claude Code run a command?", "u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.input.value_or("(none)"));
        const auto input = c.input ? JSON::parse(std::string_view(*c.input)) : std::nullopt;
        const auto question = ClaudeHook::describe(c.tool, input ? &*input : nullptr);
        EXPECT_EQ(question.title, c.title);
        EXPECT_EQ(question.body, c.body);
    }

    // The body is cut at 1,500 characters after the description joins it, none split.
    const std::string accents = [] {
        std::string out;
        for (int i = 0; i < 1600; ++i)
            out += "e\u0301";
        return out;
    }();
    const auto longInput = JSON::parse(std::string_view(R"({"command":")" + accents + R"("})"));
    const auto cut = ClaudeHook::describe("Bash", &*longInput);
    EXPECT_EQ(platform::Text::graphemeCount(cut.body), 1501u);
    EXPECT_TRUE(cut.body.ends_with("e\u0301\u2026"));
}

namespace {

// Keeps the frames this computer sends, so the test's phone can open them.
class RecordingRelay final : public core::testing::SendOnlyRelay {
public:
    struct Frame {
        phonecontrol::Uuid pairId;
        uint64_t counter = 0;
        std::string sealed;
    };
    void send(const phonecontrol::Uuid& pairId, phonecontrol::PhoneDirection, uint64_t counter, const std::string& sealed) override
    {
        std::lock_guard lock(m_lock);
        m_frames.push_back({pairId, counter, sealed});
    }
    std::vector<Frame> frames()
    {
        std::lock_guard lock(m_lock);
        return m_frames;
    }

private:
    std::mutex m_lock;
    std::vector<Frame> m_frames;
};

struct AuditEntry {
    std::string event;
    std::optional<std::string> target;
    std::string detail;
};

// The handler over a real service with one paired phone that the test plays.
struct Hooks {
    testsupport::TempDir logs{"ostrel-hook-log"};
    std::shared_ptr<core::testing::MemoryPhoneStore> store = std::make_shared<core::testing::MemoryPhoneStore>();
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    std::shared_ptr<core::PhoneControlService> service;
    phonecontrol::PhonePair pair;
    phonecontrol::PairKeys phoneKeys;
    std::vector<AuditEntry> audits;
    std::vector<core::QuestionSpec> asked;
    std::function<bool(core::DialogHandle&)> person = [](core::DialogHandle&) { return true; };
    std::mutex timerLock;   // guards the two fields below
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    int disarmed = 0;
    std::shared_ptr<ClaudeHookHandler> handler;
    bool phoneOn = true;

    explicit Hooks(core::Approval approval = core::Approval::Ask)
    {
        service = core::PhoneControlService::make(core::testing::phoneServiceOptions(store, relay, logs.path()));
        store->set("phone.enabled", "on");
        store->set("phone.claude", "on");

        phonecontrol::SystemPhoneRandom random;
        const auto phone = phonecontrol::PhoneCrypto::newKeyPair(random);
        const auto pc = phonecontrol::PhoneCrypto::newKeyPair(random);
        pair.pairId = phonecontrol::Uuid::random();
        pair.peerDeviceId = phonecontrol::Uuid::random();
        pair.peerName = "Ann's phone";
        pair.peerPublic = platform::Crypto::base64(phone.publicKey);
        pair.myPrivate = platform::Crypto::base64(pc.privateKey);
        pair.myPublic = platform::Crypto::base64(pc.publicKey);
        phoneKeys = phonecontrol::PhoneCrypto::derive(pair.pairId, phone.privateKey, pc.publicKey, phone.publicKey, pc.publicKey);

        handler = std::make_shared<ClaudeHookHandler>(
            [this] { return phoneOn ? service : nullptr; },
            [this](const std::string& event, const std::optional<std::string>& target, const data::JSONValue& detail) {
                audits.push_back({event, target, detail.text()});
            },
            approval,
            [this](const core::QuestionSpec& spec, core::DialogHandle& handle) {
                asked.push_back(spec);
                return person(handle);
            },
            [this](std::chrono::milliseconds delay, std::function<void()> fire) {
                std::lock_guard lock(timerLock);
                timers.emplace_back(delay, std::move(fire));
                return std::function<void()>([this] {
                    std::lock_guard inner(timerLock);
                    ++disarmed;
                });
            });
    }
    ~Hooks()
    {
        service->stop();
        service->link().settle();
    }
    void pairPhone() { service->link().pairs().add(pair); }

    // Every message sent to the phone, opened as the phone opens it, oldest first.
    std::vector<phonecontrol::Inbound> sentToPhone()
    {
        service->link().settle();
        std::vector<phonecontrol::Inbound> out;
        for (const auto& frame : relay->frames()) {
            const auto bytes = platform::Crypto::fromBase64(frame.sealed);
            const auto plain = phonecontrol::PhoneCrypto::open(phoneKeys, pair.pairId,
                                                               phonecontrol::PhoneDirection::pcToPhone, frame.counter, *bytes);
            bool newer = false;
            if (auto message = plain ? phonecontrol::PhoneMessages::read(*plain, newer) : std::nullopt)
                out.push_back(std::move(*message));
        }
        return out;
    }
    // The prompt the phone got last.
    std::optional<phonecontrol::Inbound> lastPrompt()
    {
        std::optional<phonecontrol::Inbound> found;
        for (auto& message : sentToPhone())
            if (message.type == "prompt")
                found = std::move(message);
        return found;
    }
    // The phone answers its last prompt.
    void phoneAnswers(const std::string& decision, const std::string& note = "")
    {
        const auto prompt = lastPrompt();
        ASSERT_TRUE(prompt);
        phonecontrol::Inbound answer;
        answer.type = "answer";
        answer.id = "answer-1";
        answer.body = core::JsonConversion::toData(
            ai::JSONObject{{"prompt_id", JSON(prompt->id)}, {"decision", JSON(decision)}, {"note", JSON(note)}});
        service->link().onAnswer(pair, answer);
    }
    // What a phone was told about the question afterwards: the cancel frame's reason.
    std::vector<std::string> cancels()
    {
        std::vector<std::string> out;
        for (const auto& message : sentToPhone())
            if (message.type == "cancel")
                out.push_back(message.str("reason").value_or("?"));
        return out;
    }
    void fireTimer()
    {
        std::function<void()> fire;
        {
            std::lock_guard lock(timerLock);
            fire = timers.back().second;
        }
        fire();
    }
    Reply permission(const std::string& args) { return handler->permission(object(args)); }
};

// Waits until the handle's closer was called (the dialog was closed from outside).
bool waitClosed(core::DialogHandle& handle)
{
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto closed = std::make_shared<bool>(false);
    if (!handle.install([state, closed] {
            std::lock_guard lock(state->first);
            *closed = true;
            state->second.notify_all();
        }))
        return true;   // a phone had answered already
    std::unique_lock lock(state->first);
    return state->second.wait_for(lock, 10s, [&] { return *closed; });
}

const std::string BashCall =
    R"({"tool_name":"Bash","tool_input":{"command":"rm -r build","description":"Clean"},"cwd":"/home/ann/app/","session_id":"s1"})";

} // namespace

TEST(ClaudeHookHandler, EachEndingOfTheRace)
{
    struct Case {
        std::string name;
        bool paired;
        std::function<bool(Hooks&, core::DialogHandle&)> person;
        std::string reply;
        std::optional<std::string> audit;   // event and detail
        std::vector<std::string> cancels;
    };
    const std::vector<Case> cases = {
        {"person allows, no phone", false, [](Hooks&, core::DialogHandle&) { return true; }, R"({"decision":"allow"})",
         R"(mcp.allow {"asked":"Let Claude Code run a command?","source":"claude-code"})", {}},
        {"person refuses first", true, [](Hooks&, core::DialogHandle&) { return false; },
         R"({"decision":"deny","message":"The person did not allow this."})",
         R"(mcp.deny {"asked":"Let Claude Code run a command?","source":"claude-code"})", {"answered_elsewhere"}},
        {"phone allows first", true,
         [](Hooks& h, core::DialogHandle& handle) {
             h.phoneAnswers("allow");
             EXPECT_TRUE(waitClosed(handle));
             return false;
         },
         R"({"decision":"allow"})", R"(mcp.allow {"asked":"Let Claude Code run a command?","source":"claude-code","via":"phone"})",
         {}},
        {"phone refuses with a note", true,
         [](Hooks& h, core::DialogHandle& handle) {
             h.phoneAnswers("deny", "use make clean");
             EXPECT_TRUE(waitClosed(handle));
             return true;
         },
         R"({"decision":"deny","message":"The person did not allow this. They said: use make clean"})",
         R"(mcp.deny {"asked":"Let Claude Code run a command?","source":"claude-code","via":"phone"})", {}},
        {"phone refuses without a note", true,
         [](Hooks& h, core::DialogHandle& handle) {
             h.phoneAnswers("deny");
             EXPECT_TRUE(waitClosed(handle));
             return true;
         },
         R"({"decision":"deny","message":"The person did not allow this."})",
         R"(mcp.deny {"asked":"Let Claude Code run a command?","source":"claude-code","via":"phone"})", {}},
        {"the timer first", true,
         [](Hooks& h, core::DialogHandle& handle) {
             h.fireTimer();
             EXPECT_TRUE(waitClosed(handle));
             return false;
         },
         "", std::nullopt, {"withdrawn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hooks h;
        h.store->set("phone.claude_wait", "45");
        if (c.paired)
            h.pairPhone();
        h.person = [&h, &c](core::DialogHandle& handle) { return c.person(h, handle); };
        EXPECT_EQ(h.permission(BashCall), (Reply{true, c.reply}));
        ASSERT_EQ(h.asked.size(), 1u);
        EXPECT_EQ(h.asked[0].title, "Let Claude Code run a command?");
        EXPECT_EQ(h.asked[0].message, "Claude Code is asking for permission.\n\nClean\n\nrm -r build");
        EXPECT_EQ(h.asked[0].confirm, "Allow");
        EXPECT_EQ(h.asked[0].footnote, c.paired ? "Also sent to your phone (Ann's phone). Answer there or here."
                                                : "If nobody answers in 45 seconds, Claude Code asks in its own window.");
        ASSERT_EQ(h.timers.size(), 1u);
        EXPECT_EQ(h.timers[0].first, 45s);
        EXPECT_EQ(h.disarmed, 1);
        if (c.audit) {
            ASSERT_EQ(h.audits.size(), 1u);
            EXPECT_EQ(h.audits[0].event + " " + h.audits[0].detail, *c.audit);
            EXPECT_EQ(h.audits[0].target, "Bash");
        } else {
            EXPECT_TRUE(h.audits.empty());
        }
        EXPECT_EQ(h.cancels(), c.cancels);
        if (c.paired) {
            const auto prompt = h.lastPrompt();
            ASSERT_TRUE(prompt);
            EXPECT_EQ(prompt->str("kind"), "claude");
            EXPECT_EQ(prompt->str("source"), "claude-code");
            EXPECT_EQ(prompt->str("tool"), "Bash");
            EXPECT_EQ(prompt->str("target"), "app");
            EXPECT_EQ(prompt->str("session"), "Claude Code");
            EXPECT_EQ(prompt->str("body"), "Clean\n\nrm -r build");
        }
    }
}

TEST(ClaudeHookHandler, ApproveAllSwitchedOffAndTheWaitForTests)
{
    Hooks all(core::Approval::AllowAll);
    all.pairPhone();
    EXPECT_EQ(all.permission(R"({"tool_input":null,"cwd":""})"), (Reply{true, R"({"decision":"allow"})"}));
    EXPECT_TRUE(all.asked.empty());
    EXPECT_TRUE(all.timers.empty());
    ASSERT_EQ(all.audits.size(), 1u);
    EXPECT_EQ(all.audits[0].target, "a tool");
    EXPECT_EQ(all.audits[0].detail, R"({"asked":"Let Claude Code use a tool?","source":"claude-code"})");
    EXPECT_EQ(all.cancels(), std::vector<std::string>{"answered_elsewhere"});
    EXPECT_FALSE(all.lastPrompt()->str("target")) << "an empty cwd gives no target";

    // Phone control off, or its Claude Code switch off: empty answers, no question, queue kept.
    Hooks off;
    off.service->queueForClaude("kept");
    off.store->set("phone.claude", std::nullopt);
    EXPECT_EQ(off.permission(BashCall), (Reply{true, ""}));
    EXPECT_EQ(off.handler->messages("Stop", "s1"), (Reply{true, ""}));
    off.store->set("phone.claude", "on");
    off.phoneOn = false;
    EXPECT_EQ(off.permission(BashCall), (Reply{true, ""}));
    EXPECT_TRUE(off.asked.empty());
    EXPECT_EQ(off.service->queuedForClaude(), 1u);

    Hooks test;
    test.handler->waitForTests = 0.25;
    test.permission(BashCall);
    EXPECT_EQ(test.timers.at(0).first, 250ms);
    EXPECT_EQ(test.asked.at(0).footnote, "If nobody answers in 60 seconds, Claude Code asks in its own window.");
}

TEST(ClaudeHookHandler, PhoneNotesAndMessagesReachClaudeCodeWithTheContinuationCap)
{
    Hooks h;
    h.pairPhone();
    h.person = [&h](core::DialogHandle& handle) {
        h.phoneAnswers("allow", "only in build/");
        EXPECT_TRUE(waitClosed(handle));
        return false;
    };
    EXPECT_EQ(h.permission(BashCall), (Reply{true, R"({"decision":"allow"})"}));
    // Any session's next stop hands the note over.
    EXPECT_EQ(h.handler->messages("UserPromptSubmit", "other"),
              (Reply{true, "The person sent this from their phone, through Ostrel: About the Bash you were allowed: only in build/"}));
    EXPECT_EQ(h.handler->messages("Stop", "other"), (Reply{true, ""}));

    const std::string one = "The person sent this from their phone, through Ostrel: go on";
    for (int i = 0; i < 8; ++i) {
        h.service->queueForClaude("go on");
        EXPECT_EQ(h.handler->messages("Stop", "s1"), (Reply{true, one})) << i;
    }
    h.service->queueForClaude("first");
    h.service->queueForClaude("second");
    EXPECT_EQ(h.handler->messages("Stop", "s1"), (Reply{true, ""})) << "the ninth stop in a row";
    EXPECT_EQ(h.service->queuedForClaude(), 2u);
    EXPECT_EQ(h.handler->messages("Stop", "s2"),
              (Reply{true, "The person sent this from their phone, through Ostrel: first\n\n"
                           "The person sent this from their phone, through Ostrel: second"}))
        << "another session has its own count";
    // A prompt, or a permission request, of the session clears its count.
    h.service->queueForClaude("again");
    EXPECT_EQ(h.handler->messages("UserPromptSubmit", "s1").text, "The person sent this from their phone, through Ostrel: again");
    for (int i = 0; i < 8; ++i) {
        h.service->queueForClaude("x");
        h.handler->messages("Stop", "s1");
    }
    h.person = [](core::DialogHandle&) { return false; };
    h.permission(BashCall);
    h.service->queueForClaude("after permission");
    EXPECT_EQ(h.handler->messages("Stop", "s1").text,
              "The person sent this from their phone, through Ostrel: after permission");
    // No session id counts under the empty one.
    for (int i = 0; i < 8; ++i) {
        h.service->queueForClaude("x");
        h.handler->messages("Stop", std::nullopt);
    }
    h.service->queueForClaude("y");
    EXPECT_EQ(h.handler->messages("Stop", std::nullopt).text, "");
    EXPECT_EQ(h.handler->messages("Stop", "s3").text, "The person sent this from their phone, through Ostrel: y");
}
