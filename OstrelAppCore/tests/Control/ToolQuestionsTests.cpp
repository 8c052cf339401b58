// The approval questions and their race with the phones, over an injected alert, phone and
// clock.
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/ToolQuestions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace ostrel::core;

namespace {

using Answered = ToolQuestions::Answered;

// A phone question whose answer the test hands over when it likes.
class FakeAsk : public PhoneAsk {
public:
    std::optional<PhoneAnswer> answer() override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_given || m_ended; });
        return m_given;
    }
    void withdraw() override { end("withdrawn"); }
    void answeredHere() override { end("answered_elsewhere"); }
    void give(PhoneAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_given = std::move(answer);
        m_changed.notify_all();
    }
    std::string ending()
    {
        std::lock_guard lock(m_mutex);
        return m_ending;
    }

private:
    void end(std::string how)
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_ending = std::move(how);
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<PhoneAnswer> m_given;
    bool m_ended = false;
    std::string m_ending;
};

class FakePhone : public ToolPhone {
public:
    std::shared_ptr<PhoneAsk> ask(const PhonePrompt& prompt) override
    {
        if (tooMany)
            throw PhoneTooManyWaiting();
        prompts.push_back(prompt);
        last = std::make_shared<FakeAsk>();
        if (early)
            last->give(*early);
        return last;
    }
    std::string footnote() const override { return "Also sent to your phone."; }
    bool tooMany = false;
    std::optional<PhoneAnswer> early;       // answered before the alert is installed
    std::vector<PhonePrompt> prompts;
    std::shared_ptr<FakeAsk> last;
};

struct Audited {
    std::string event;
    std::optional<std::string> target;
    std::string detail;
    bool operator==(const Audited&) const = default;
};

// The alert: it installs its closer, then answers `yes`, or, when `waitForPhone` is set, gives
// the phone its answer while it is up and waits for the closer to end it.
struct Harness {
    bool yes = true;
    std::optional<PhoneAnswer> whileUp;
    bool noPrompts = false;
    data::Timestamp now = data::Timestamp::fromCivil(2026, 3, 1, 9, 15, 0, 0);
    std::shared_ptr<FakePhone> phone;
    std::vector<QuestionSpec> shown;
    std::vector<Audited> audited;
    bool closedByPhone = false;

    ToolQuestions questions{
        [this](const std::optional<ToolQuestions::Target>&, bool) { return noPrompts; },
        Approval::Ask,
        [this] { return std::static_pointer_cast<ToolPhone>(phone); },
        [this](const std::string& event, const std::optional<std::string>& target, data::JSONValue detail) {
            audited.push_back({event, target, detail.text()});
        },
        [this](const QuestionSpec& spec, DialogHandle& handle) { return alert(spec, handle); },
        [this] { return now; }};

    bool alert(const QuestionSpec& spec, DialogHandle& handle)
    {
        std::mutex mutex;
        std::condition_variable closed;
        bool ended = false;
        // A phone that answered first: its answer is on its way to the handle.
        if (phone && phone->early)
            handle.waitForPhone(std::chrono::seconds(10));
        if (!handle.install([&] {
                std::lock_guard lock(mutex);
                ended = true;
                closed.notify_all();
            }))
            return false;
        shown.push_back(spec);
        if (!whileUp)
            return yes;
        phone->last->give(*whileUp);
        std::unique_lock lock(mutex);
        closedByPhone = closed.wait_for(lock, std::chrono::seconds(10), [&] { return ended; });
        return yes;     // the person's answer comes too late: the phone's decides
    }
};

std::string refusalOf(const std::function<void()>& asking)
{
    try {
        asking();
    } catch (const ControlError& error) {
        return error.what();
    }
    return "allowed";
}

} // namespace

TEST(ToolQuestions, RemembersForTheSessionOrTheHourAndForgetsOnReset)
{
    Harness h;
    h.questions.allow("client:1", "Let an AI tool use web?", "About web.", ToolQuestions::Target{"web", {}}, nullptr);
    h.questions.allow("client:1", "Let an AI tool use web?", "About web.", ToolQuestions::Target{"web", {}}, nullptr);
    EXPECT_EQ(h.shown.size(), 1u);
    EXPECT_EQ(h.audited.size(), 1u);
    EXPECT_EQ(h.shown[0].confirm, "Allow");
    EXPECT_EQ(h.shown[0].message, std::string(ToolQuestions::intro) + "About web.\n\nAllowed until you sign out or quit "
                                                                     "Ostrel. Every use is written to the audit log.");
    h.questions.allow("history", "Read history?", "m", std::nullopt, nullptr);
    EXPECT_EQ(h.shown.size(), 2u);
    h.questions.reset();
    EXPECT_FALSE(h.questions.isAllowed("client:1"));

    // A phone that allows for an hour: allowed while the stored time is later than now.
    h.phone = std::make_shared<FakePhone>();
    h.phone->early = PhoneAnswer{true, std::nullopt, "Pixel", "hour"};
    h.questions.allow("client:1", "t", "m", std::nullopt, nullptr);
    EXPECT_EQ(h.shown.size(), 2u);       // decided before the alert showed
    h.now = h.now.addingSeconds(3599);
    EXPECT_TRUE(h.questions.isAllowed("client:1"));
    h.now = h.now.addingSeconds(1);
    EXPECT_FALSE(h.questions.isAllowed("client:1"));

    // Allowing once from a phone stores nothing.
    h.phone->early = PhoneAnswer{true, std::nullopt, "Pixel", std::nullopt};
    h.questions.allow("client:1", "t", "m", std::nullopt, nullptr);
    EXPECT_FALSE(h.questions.isAllowed("client:1"));
}

TEST(ToolQuestions, AnswersAndTheirAuditEntries)
{
    struct Case {
        const char* what;
        bool yes;
        bool noPrompts;
        std::optional<PhoneAnswer> early, whileUp;
        bool remembered;
        std::string outcome;        // "once", "session", "skipped" or the refusal
        Audited audit;
    };
    const std::string title = "Let an AI tool delete web?";
    const Case cases[] = {
        {"the alert allows a question asked once", true, false, {}, {}, false, "once", {"mcp.allow", "web", R"({"asked":"Let an AI tool delete web?"})"}},
        {"the alert allows a remembered one", true, false, {}, {}, true, "session", {"mcp.allow", "web", R"({"asked":"Let an AI tool delete web?"})"}},
        {"the alert refuses", false, false, {}, {}, false, "The person did not allow this.", {"mcp.deny", "web", R"({"asked":"Let an AI tool delete web?"})"}},
        {"no prompts", false, true, {}, {}, true, "skipped", {"mcp.allow", "web", R"({"asked":"Let an AI tool delete web?","auto":true})"}},
        {"a phone refuses with a note while the alert is up", true, false, {}, PhoneAnswer{false, "not now", "Pixel", {}}, false,
         "The person did not allow this. They said: not now", {"mcp.deny", "web", R"({"asked":"Let an AI tool delete web?","via":"phone"})"}},
        {"the question expires on the phones", true, false, {}, PhoneAnswer{false, std::nullopt, "", {}}, false,
         "The person did not allow this.", {"mcp.deny", "web", R"({"asked":"Let an AI tool delete web?","via":"phone"})"}},
        {"a phone allows for the session before the alert", false, false, PhoneAnswer{true, std::nullopt, "Pixel", "session"}, {}, true,
         "session", {"mcp.allow", "web", R"({"asked":"Let an AI tool delete web?","via":"phone"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.yes = c.yes;
        h.noPrompts = c.noPrompts;
        h.whileUp = c.whileUp;
        if (c.early || c.whileUp) {
            h.phone = std::make_shared<FakePhone>();
            h.phone->early = c.early;
        }
        std::string outcome;
        try {
            const Answered answer = h.questions.ask(title, "gone for good", "Delete", ToolQuestions::Target{"web", {}},
                                                    {.destructive = true, .remembered = c.remembered}, nullptr);
            outcome = answer == Answered::Once ? "once" : answer == Answered::Session ? "session"
                    : answer == Answered::Skipped ? "skipped" : "hour";
        } catch (const ControlError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(h.audited, std::vector<Audited>{c.audit});
        if (c.whileUp) {
            EXPECT_TRUE(h.closedByPhone);
        }
        if (c.early) {
            EXPECT_TRUE(h.shown.empty());
        }
    }
}

TEST(ToolQuestions, PhonesGetRedactedPromptsAndTheAlertTheTitleAsIs)
{
    Harness h;
    h.phone = std::make_shared<FakePhone>();
    const std::string secret = "sk-ant-abcdefghijklmnopqrstuvwxyz";
    ToolCallInfo call("open_session", std::string("Claude Code"));
    EXPECT_EQ(h.questions.ask("Use " + secret + "?", "body " + secret, "Allow", std::nullopt, {}, &call), Answered::Once);
    ASSERT_EQ(h.phone->prompts.size(), 1u);
    const PhonePrompt& sent = h.phone->prompts[0];
    EXPECT_EQ(sent.title.find(secret), std::string::npos);
    EXPECT_EQ(sent.body.find(secret), std::string::npos);
    EXPECT_EQ(sent.kind, "allow");
    EXPECT_EQ(sent.source, "ostrel-mcp");
    EXPECT_EQ(sent.tool, "open_session");
    EXPECT_EQ(sent.session, "Claude Code");
    EXPECT_EQ(sent.choices, (std::vector<std::string>{"allow", "deny"}));
    ASSERT_EQ(h.shown.size(), 1u);
    EXPECT_EQ(h.shown[0].title, "Use " + secret + "?");
    EXPECT_EQ(h.shown[0].footnote, "Also sent to your phone.");
    EXPECT_EQ(h.audited[0].detail.find(secret), std::string::npos);
}

TEST(ToolQuestions, APhoneNoteReachesTheCall)
{
    Harness h;
    h.phone = std::make_shared<FakePhone>();
    h.phone->early = PhoneAnswer{true, "only the logs", "Pixel", std::nullopt};
    ToolCallInfo call("read_file", std::nullopt);
    h.questions.ask("t", "m", "Allow", std::nullopt, {}, &call);
    EXPECT_EQ(call.notes(), std::vector<std::string>{"only the logs"});
    EXPECT_EQ(call.allowLines(), std::vector<std::string>{"The person allowed this and added: only the logs"});
    EXPECT_EQ(h.phone->prompts[0].session, "AI tool");
}

TEST(ToolQuestions, TooManyWaitingOnThePhonesShowsAndAuditsNothing)
{
    Harness h;
    h.phone = std::make_shared<FakePhone>();
    h.phone->tooMany = true;
    EXPECT_EQ(refusalOf([&] { h.questions.ask("t", "m", "Allow", std::nullopt, {}, nullptr); }),
              "Too many questions are waiting on your phones. Answer or wait for them, then try again.");
    EXPECT_TRUE(h.shown.empty());
    EXPECT_TRUE(h.audited.empty());
    // A team question counts it as refused, audited.
    EXPECT_FALSE(h.questions.teamAsk("Policy asks", "m", nullptr));
    const std::vector<Audited> refused{{"mcp.deny", std::nullopt, R"({"asked":"Policy asks","team":true})"}};
    EXPECT_EQ(h.audited, refused);
}

TEST(ToolQuestions, TeamQuestionsIgnoreNoPromptsAndMemory)
{
    Harness h;
    h.noPrompts = true;
    EXPECT_TRUE(h.questions.teamAsk("Policy asks", "m", nullptr));
    EXPECT_TRUE(h.questions.teamAsk("Policy asks", "m", nullptr));
    EXPECT_EQ(h.shown.size(), 2u);
    EXPECT_EQ(h.audited[0], (Audited{"mcp.allow", std::nullopt, R"({"asked":"Policy asks","team":true})"}));
    h.yes = false;
    EXPECT_FALSE(h.questions.teamAsk("Policy asks", "m", nullptr));
}

// A call whose client has gone is refused, and the alert up for it closes.
TEST(ToolQuestions, ACancelledCallClosesItsAlertAsARefusal)
{
    Harness h;
    h.phone = std::make_shared<FakePhone>();
    platform::CancelSource cancel;
    ToolCallInfo call("open_session", std::nullopt, cancel.token());
    std::atomic<bool> closed{false};
    ToolQuestions questions(
        {}, Approval::Ask, [&] { return std::static_pointer_cast<ToolPhone>(h.phone); },
        [&](const std::string& event, const std::optional<std::string>&, data::JSONValue) { h.audited.push_back({event, {}, ""}); },
        [&](const QuestionSpec&, DialogHandle& handle) {
            std::mutex mutex;
            std::condition_variable ended;
            bool done = false;
            handle.install([&] {
                std::lock_guard lock(mutex);
                done = true;
                ended.notify_all();
            });
            std::thread([&] { cancel.cancel(); }).detach();
            std::unique_lock lock(mutex);
            closed = ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
            return true;       // even a yes pressed at that moment does not count
        });
    EXPECT_EQ(refusalOf([&] { questions.ask("t", "m", "Allow", std::nullopt, {}, &call); }),
              "The person did not allow this.");
    EXPECT_TRUE(closed);
    EXPECT_EQ(h.phone->last->ending(), "withdrawn");
    EXPECT_EQ(h.audited.back().event, "mcp.deny");
}

TEST(PhoneRace, ALateAnswerChangesNothingAndATimeLimitWithdraws)
{
    auto ask = std::make_shared<FakeAsk>();
    DialogHandle* seen = nullptr;
    const RaceResult local = PhoneRace::run(ask, [] { return false; }, [&](DialogHandle& handle) {
        seen = &handle;
        handle.install([] {});
        return true;
    });
    EXPECT_EQ(local, (RaceResult{true, std::nullopt}));
    EXPECT_EQ(ask->ending(), "answered_elsewhere");

    DialogHandle handle;
    EXPECT_FALSE(handle.finish().has_value());
    handle.phoneAnswered(PhoneAnswer{true, std::nullopt, "Pixel", std::nullopt});
    EXPECT_FALSE(handle.waitForPhone(std::chrono::milliseconds(0)));

    auto timed = std::make_shared<FakeAsk>();
    const RaceResult ranOut = PhoneRace::run(timed, [] { return true; }, [](DialogHandle& h) {
        h.install([] {});
        h.closeLocal();
        return false;
    });
    EXPECT_FALSE(ranOut.yes);
    EXPECT_EQ(timed->ending(), "withdrawn");
}
