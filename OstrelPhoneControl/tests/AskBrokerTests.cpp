// The assistant broker over a real link and an in-process relay, with a scripted backend, a
// test clock that the pacing sleep moves, and a watchdog the test fires: admission in each
// state with its refusal, log line and audit entry; the hourly window at its edges; one turn
// per pair, two pairs at once; every way a turn ends; history per chat, its cut and sweep.

#include "OstrelPhoneControl/AskBroker.h"
#include "OstrelPhoneControl/PhoneLink.h"

#include "FakeRelay.h"
#include "PhoneFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

using namespace phonetest;
using namespace std::chrono_literals;
using data::JSONValue;

namespace {

const Uuid ThisComputer = *PhoneIds::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// One step of a scripted answer stream.
struct Step {
    enum class Kind { Text, Gate, Hold, Fail, Error, Advance };
    Kind kind = Kind::Text;
    std::string text;
    std::chrono::duration<double> advance{0};

    static Step piece(std::string text) { return {Kind::Text, std::move(text), {}}; }
    static Step gate() { return {Kind::Gate, "", {}}; }
    // Like a gate, deaf to cancellation: the turn notices it only afterwards.
    static Step hold() { return {Kind::Hold, "", {}}; }
    static Step fail(std::string reason) { return {Kind::Fail, std::move(reason), {}}; }
    static Step error() { return {Kind::Error, "", {}}; }
    static Step wait(std::chrono::duration<double> by) { return {Kind::Advance, "", by}; }
};

struct RunCall {
    std::string model;
    std::vector<AskTurn> history;
    std::string question;
};

class ScriptedBackend final : public AskBackend {
public:
    explicit ScriptedBackend(TestClock& clock) : m_clock(clock) {}

    std::vector<AskModel> list = {{"m1", "Model One", "api", "answers without tools"},
                                  {"m2", "Model Two", "local", std::nullopt}};
    std::optional<AskRefusal> refusal;

    std::vector<AskModel> models() override
    {
        std::lock_guard guard(m_lock);
        return list;
    }
    void requestConfirmation(const PhonePair& pair, const platform::CancelToken& gone) override
    {
        std::lock_guard guard(m_lock);
        m_confirmations.push_back(pair.pairId);
        m_gone.push_back(gone);
    }
    std::optional<AskRefusal> refuse(const AskModel&) override
    {
        std::lock_guard guard(m_lock);
        return refusal;
    }
    platform::Channel<std::string> run(const AskModel& model, const std::vector<AskTurn>& history,
                                       const std::string& question) override
    {
        std::vector<Step> script;
        {
            std::lock_guard guard(m_lock);
            m_runs.push_back({model.id, history, question});
            if (!m_scripts.empty()) {
                script = std::move(m_scripts.front());
                m_scripts.pop_front();
            }
        }
        auto at = std::make_shared<size_t>(0);
        return platform::Channel<std::string>::pulling(
            [this, script, at](const platform::CancelToken& cancel) -> std::optional<std::string> {
                while (*at < script.size()) {
                    const Step& step = script[(*at)++];
                    switch (step.kind) {
                    case Step::Kind::Text:
                        return step.text;
                    case Step::Kind::Advance:
                        m_clock.advance(step.advance);
                        break;
                    case Step::Kind::Gate:
                        waitAtGate(cancel);
                        break;
                    case Step::Kind::Hold:
                        waitAtGate({});
                        break;
                    case Step::Kind::Fail:
                        throw AskFailed(step.text, "The provider said no.");
                    case Step::Kind::Error:
                        throw std::runtime_error("broken");
                    }
                }
                return std::nullopt;
            });
    }

    void script(std::vector<Step> steps)
    {
        std::lock_guard guard(m_lock);
        m_scripts.push_back(std::move(steps));
    }
    // Lets every turn waiting at a gate go on.
    void open()
    {
        {
            std::lock_guard guard(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool waitForGate(size_t count)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, 10s, [&] { return m_atGate >= count; });
    }
    std::vector<Uuid> confirmations()
    {
        std::lock_guard guard(m_lock);
        return m_confirmations;
    }
    // The token the `index`th confirmation question was asked with, which its answer names.
    platform::CancelToken question(size_t index)
    {
        std::lock_guard guard(m_lock);
        return m_gone.at(index);
    }
    // Which confirmation questions were told that their phone's request went.
    std::vector<bool> gone()
    {
        std::lock_guard guard(m_lock);
        std::vector<bool> out;
        for (const auto& token : m_gone)
            out.push_back(token.isCancelled());
        return out;
    }
    std::vector<RunCall> runs()
    {
        std::lock_guard guard(m_lock);
        return m_runs;
    }

private:
    void waitAtGate(const platform::CancelToken& cancel)
    {
        std::unique_lock guard(m_lock);
        ++m_atGate;
        m_changed.notify_all();
        m_changed.wait(guard, cancel.stopToken(), [&] { return m_open; });
        if (!m_open)
            throw CancelledError("cancelled at the gate");
    }

    TestClock& m_clock;
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    std::deque<std::vector<Step>> m_scripts;
    std::vector<RunCall> m_runs;
    std::vector<Uuid> m_confirmations;
    std::vector<platform::CancelToken> m_gone;
    size_t m_atGate = 0;
    bool m_open = false;
};

struct AuditEntry {
    std::string event;
    std::optional<std::string> target;
    JSONValue detail;
};

struct Broker {
    TestClock clock;
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>([this] { return clock.now(); });
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::shared_ptr<PairRegistry> registry = std::make_shared<PairRegistry>(settings, ThisComputer);
    std::shared_ptr<PhoneLink> link;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>(clock);
    std::shared_ptr<AskBroker> broker;
    FarPhone a = FarPhone::make("Phone A", "a0000000-0000-4000-8000-00000000000a");
    FarPhone b = FarPhone::make("Phone B", "b0000000-0000-4000-8000-00000000000b");

    std::mutex lock;   // guards the lists below
    std::condition_variable audited;
    std::vector<std::string> lines;
    std::vector<AuditEntry> audits;
    std::vector<double> sleeps;
    std::vector<std::function<void()>> watchdogs;
    std::vector<std::chrono::milliseconds> watchdogDelays;
    int disarmed = 0;

    Broker()
    {
        link = std::make_shared<PhoneLink>(
            relay, registry, ThisComputer, "Desk", [this] { return clock.now(); },
            [this](const std::string& line) {
                std::lock_guard guard(lock);
                lines.push_back(line);
            },
            std::make_shared<CountingRandom>());
        link->setAudit([this](const std::string& event, const std::optional<std::string>& target,
                              const std::optional<data::JSONObject>& detail) {
            {
                std::lock_guard guard(lock);
                audits.push_back({event, target, detail ? JSONValue(*detail) : JSONValue()});
            }
            audited.notify_all();
        });
        broker = AskBroker::make(
            link, backend,
            [this](AskBroker::Seconds wait, const platform::CancelToken&) {
                {
                    std::lock_guard guard(lock);
                    sleeps.push_back(wait.count());
                }
                clock.advance(wait);
            },
            [this](std::chrono::milliseconds delay, std::function<void()> fire) {
                std::lock_guard guard(lock);
                watchdogs.push_back(std::move(fire));
                watchdogDelays.push_back(delay);
                return std::function<void()>([this] {
                    std::lock_guard inner(lock);
                    ++disarmed;
                });
            });
        link->setAsks(broker);
        for (FarPhone* phone : {&a, &b}) {
            phone->pair.askAllowed = true;
            phone->pair.askConfirmed = true;
            registry->add(phone->pair);
        }
    }
    ~Broker()
    {
        broker->stop();
        broker->idle();
        link->settle();
    }

    Inbound message(const std::string& type, const std::string& id, const std::string& json)
    {
        Inbound in;
        in.type = type;
        in.id = id;
        in.body = members(json);
        return in;
    }
    void ask(FarPhone& phone, const std::string& id, const std::string& text, const std::string& chat = "c1",
             const std::string& model = "auto", bool fresh = false)
    {
        broker->handle(*registry->find(phone.pair.pairId),
                       message("ask", id,
                               JSONValue::obj({{"chat_id", chat}, {"text", text}, {"model", model}, {"new", fresh}}).text()));
    }
    void handle(FarPhone& phone, const std::string& type, const std::string& id, const std::string& json)
    {
        broker->handle(*registry->find(phone.pair.pairId), message(type, id, json));
    }
    // Waits for every turn and background send to end.
    void settle()
    {
        broker->idle();
        link->settle();
    }
    std::vector<Inbound> sentTo(const FarPhone& phone)
    {
        std::vector<Inbound> out;
        for (const auto& row : relay->rows("d2p"))
            if (row.pairId == phone.pair.pairId) {
                auto opened = phone.open(static_cast<uint64_t>(row.counter), row.sealed);
                EXPECT_TRUE(opened) << "a frame the phone cannot open";
                if (opened)
                    out.push_back(*opened);
            }
        return out;
    }
    // "working", "reply 0 final" ... "done", "failed cancelled Stopped." and so on.
    std::vector<std::string> story(const FarPhone& phone)
    {
        std::vector<std::string> out;
        for (const auto& m : sentTo(phone)) {
            if (m.type == "ask_status") {
                std::string line = *m.str("state");
                for (const char* key : {"reason", "detail", "model"})
                    if (const auto value = m.str(key))
                        line += std::string(" ") + key + "=" + *value;
                out.push_back(line);
            } else if (m.type == "reply") {
                const JSONValue* seq = memberOf(m.body, "seq");
                const JSONValue* fin = memberOf(m.body, "final");
                out.push_back("reply " + std::to_string(*seq->intValue()) + (*fin->boolValue() ? " final" : "") + " "
                              + m.str("text")->substr(0, 20));
            } else {
                out.push_back(m.type);
            }
        }
        return out;
    }
    std::vector<std::string> outcomes()
    {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& entry : audits)
            if (entry.event == "phone.ask")
                out.push_back(*entry.detail.find("outcome")->stringValue());
        return out;
    }
    bool waitForAudits(size_t count)
    {
        std::unique_lock guard(lock);
        return audited.wait_for(guard, 10s, [&] { return audits.size() >= count; });
    }
    bool logged(const std::string& line)
    {
        std::lock_guard guard(lock);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void fireWatchdog(size_t index)
    {
        std::function<void()> fire;
        {
            std::lock_guard guard(lock);
            fire = watchdogs.at(index);
        }
        fire();
    }
};

const std::string Disabled =
    "declined reason=disabled detail=This PC doesn't let your phone use its assistant. Turn it on in Settings, Phone control.";

} // namespace

TEST(AskBroker, AdmissionRefusesInTheOrderOfItsSteps)
{
    struct Case {
        std::string name;
        std::function<void(Broker&)> arrange;
        std::string model;
        std::string status;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"not allowed", [](Broker& t) { t.registry->setAsk(t.a.pair.pairId, false, true); }, "auto", Disabled,
         "declined:disabled"},
        {"not confirmed", [](Broker& t) { t.registry->setAsk(t.a.pair.pairId, true, false); }, "auto",
         "declined reason=not_confirmed detail=Allow it on the PC first, then ask again.", "declined:not_confirmed"},
        {"auto, no model", [](Broker& t) { t.backend->list.clear(); }, "auto",
         "failed reason=no_model detail=This PC has no model it lets your phone use.", "failed:no_model"},
        {"unknown model", [](Broker&) {}, "m9",
         "failed reason=no_model detail=That model isn't available on this PC now.", "failed:no_model"},
        {"named model, empty list", [](Broker& t) { t.backend->list.clear(); }, "m1",
         "failed reason=no_model detail=This PC has no model it lets your phone use.", "failed:no_model"},
        {"backend refuses",
         [](Broker& t) { t.backend->refusal = AskRefusal{"limit", "This month's spending cap is reached."}; }, "m2",
         "failed reason=limit detail=This month's spending cap is reached.", "failed:limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker t;
        c.arrange(t);
        t.ask(t.a, "ask-1", "What is up?", "c1", c.model);
        t.settle();
        EXPECT_EQ(t.story(t.a), std::vector<std::string>{c.status});
        const std::string state = c.outcome.substr(0, c.outcome.find(':'));
        EXPECT_TRUE(t.logged("ask " + state + ": " + c.outcome.substr(state.size() + 1)));
        EXPECT_TRUE(t.backend->runs().empty());
        std::lock_guard guard(t.lock);
        ASSERT_EQ(t.audits.size(), 1u);
        EXPECT_EQ(t.audits[0].target, "Phone A");
        EXPECT_EQ(t.audits[0].detail.sortedText(),
                  R"({"answer_length":0,"outcome":")" + c.outcome
                      + R"(","pair":"a0000000-0000-4000-8000-00000000000a","question_length":11})");
    }
}

TEST(AskBroker, AnUnconfirmedPhoneIsAskedAboutOnceAndConfirmationLetsItAsk)
{
    Broker t;
    t.registry->setAsk(t.a.pair.pairId, true, false);
    t.ask(t.a, "ask-1", "one");
    t.ask(t.a, "ask-2", "two");
    t.settle();
    EXPECT_EQ(t.backend->confirmations(), std::vector<Uuid>{t.a.pair.pairId});
    EXPECT_EQ(t.outcomes(), (std::vector<std::string>{"declined:not_confirmed", "declined:not_confirmed"}));

    // A refusal is not recorded: the next question asks again.
    t.broker->confirmed(t.a.pair.pairId, t.backend->question(0), false);
    EXPECT_TRUE(t.logged("ask confirmation denied"));
    t.ask(t.a, "ask-3", "three");
    t.settle();
    EXPECT_EQ(t.backend->confirmations().size(), 2u);
    EXPECT_FALSE(t.registry->find(t.a.pair.pairId)->askConfirmed);

    t.broker->confirmed(t.a.pair.pairId, t.backend->question(1), true);
    EXPECT_TRUE(t.logged("ask confirmation allowed"));
    EXPECT_TRUE(t.registry->find(t.a.pair.pairId)->askConfirmed);
    t.backend->script({Step::piece("yes")});
    t.ask(t.a, "ask-4", "four");
    t.settle();
    EXPECT_EQ(t.outcomes().back(), "done");

    // Disallowing clears both flags; allowing again needs a new confirmation.
    t.broker->setAllowed(t.a.pair.pairId, false);
    EXPECT_FALSE(t.registry->find(t.a.pair.pairId)->askAllowed);
    EXPECT_FALSE(t.registry->find(t.a.pair.pairId)->askConfirmed);
    t.broker->setAllowed(t.a.pair.pairId, true);
    EXPECT_TRUE(t.registry->find(t.a.pair.pairId)->askAllowed);
    EXPECT_FALSE(t.registry->find(t.a.pair.pairId)->askConfirmed);
}

// The question asked here for a phone goes when the phone's request does: the phone unpaired or
// no longer allowed to ask, or phone control stopping. It once stayed up, and a yes given to it
// later confirmed a phone that had gone.
TEST(AskBroker, AConfirmationQuestionGoesWithItsPhonesRequest)
{
    Broker t;
    t.registry->setAsk(t.a.pair.pairId, true, false);
    t.registry->setAsk(t.b.pair.pairId, true, false);
    t.ask(t.a, "ask-1", "one");
    t.ask(t.b, "ask-2", "two");
    t.settle();
    ASSERT_EQ(t.backend->gone(), (std::vector<bool>{false, false}));
    t.broker->forget(t.a.pair.pairId);
    EXPECT_EQ(t.backend->gone(), (std::vector<bool>{true, false}));
    // Asked again, it is a new question, which stopping takes down with the other.
    t.ask(t.a, "ask-3", "three");
    t.settle();
    ASSERT_EQ(t.backend->gone(), (std::vector<bool>{true, false, false}));
    t.broker->setAllowed(t.b.pair.pairId, false);
    EXPECT_EQ(t.backend->gone(), (std::vector<bool>{true, true, false}));
    t.broker->stop();
    EXPECT_EQ(t.backend->gone(), (std::vector<bool>{true, true, true}));
}

// A question taken down (its phone may no longer ask) can still be answered late, as the
// person clicks while it goes; it counts as refused. That answer once took the phone's newer
// question off the books: the next ask put up a second question, switching asks off left the
// newer one up, and a late yes confirmed the phone.
TEST(AskBroker, ALateAnswerToATakenDownQuestionLeavesTheNewerOneInPlace)
{
    for (const bool lateAnswer : {false, true}) {
        SCOPED_TRACE(lateAnswer ? "late yes" : "late no");
        Broker t;
        const Uuid pair = t.a.pair.pairId;
        t.registry->setAsk(pair, true, false);
        t.ask(t.a, "ask-1", "one");
        t.settle();
        t.broker->setAllowed(pair, false);
        t.broker->setAllowed(pair, true);
        t.ask(t.a, "ask-2", "two");
        t.settle();
        ASSERT_EQ(t.backend->gone(), (std::vector<bool>{true, false}));

        t.broker->confirmed(pair, t.backend->question(0), lateAnswer);
        EXPECT_TRUE(t.logged("ask confirmation denied"));
        EXPECT_FALSE(t.logged("ask confirmation allowed"));
        EXPECT_FALSE(t.registry->find(pair)->askConfirmed) << "the late answer decided nothing";
        t.ask(t.a, "ask-3", "three");
        t.settle();
        EXPECT_EQ(t.backend->confirmations().size(), 2u) << "the newer question is still the one up";
        t.broker->forget(pair);
        EXPECT_EQ(t.backend->gone(), (std::vector<bool>{true, true})) << "and it goes with its phone's request";
    }
    // The newer question's own answer decides.
    Broker t;
    const Uuid pair = t.a.pair.pairId;
    t.registry->setAsk(pair, true, false);
    t.ask(t.a, "ask-1", "one");
    t.settle();
    t.broker->forget(pair);
    t.ask(t.a, "ask-2", "two");
    t.settle();
    t.broker->confirmed(pair, t.backend->question(0), false);
    t.broker->confirmed(pair, t.backend->question(1), true);
    EXPECT_TRUE(t.registry->find(pair)->askConfirmed);
}

TEST(AskBroker, ThirtyQuestionsAnHourCountOnlyAdmittedAsks)
{
    Broker t;
    // Refused asks first: they do not count.
    t.backend->refusal = AskRefusal{"limit", "cap"};
    for (int i = 0; i < 5; ++i)
        t.ask(t.a, "refused-" + std::to_string(i), "q");
    t.settle();
    t.backend->refusal.reset();
    for (int i = 0; i < 30; ++i) {
        t.ask(t.a, "ask-" + std::to_string(i), "q");
        t.settle();
    }
    t.ask(t.a, "ask-30", "q");
    t.settle();
    EXPECT_EQ(t.outcomes().back(), "failed:limit");
    EXPECT_EQ(t.story(t.a).back(), "failed reason=limit detail=At most 30 questions an hour. Try again later.");
    EXPECT_EQ(t.backend->runs().size(), 30u);
}

TEST(AskBroker, TheHourlyWindowCountsAnAskExactlyAnHourOldButNotOneAMomentOlder)
{
    Broker t;
    const PhoneTime start = t.clock.now();
    // 30 admitted asks, each at the same instant of the test clock: the clock is put back after
    // each turn, whose paced frames moved it.
    for (int i = 0; i < 30; ++i) {
        t.ask(t.a, "ask-" + std::to_string(i), "q");
        t.settle();
        t.clock.advance(start - t.clock.now());
    }
    t.clock.advance(3600s);
    t.ask(t.a, "edge", "q");
    t.settle();
    EXPECT_EQ(t.outcomes().back(), "failed:limit");
    t.clock.advance(1ms);
    t.ask(t.a, "after", "q");
    t.settle();
    EXPECT_EQ(t.outcomes().back(), "done");
}

TEST(AskBroker, OnePairHasOneTurnWhileTwoPairsAreAnsweredAtOnce)
{
    Broker t;
    t.backend->script({Step::piece("A says "), Step::gate(), Step::piece("hi")});
    t.backend->script({Step::piece("B answers")});
    t.ask(t.a, "a-1", "first");
    ASSERT_TRUE(t.backend->waitForGate(1));
    t.ask(t.a, "a-2", "second", "other-chat");   // another chat of the same phone is busy too
    t.ask(t.b, "b-1", "for b");
    // B's turn ends while A's waits at the gate: the busy refusal and B's "done".
    ASSERT_TRUE(t.waitForAudits(2));
    t.link->settle();
    EXPECT_EQ(t.story(t.b), (std::vector<std::string>{"working model=Model One", "reply 0 final B answers",
                                                      "done model=Model One"}));
    t.backend->open();
    t.settle();
    EXPECT_EQ(t.story(t.a), (std::vector<std::string>{"working model=Model One",
                                                      "failed reason=busy detail=This PC is still answering your last question.",
                                                      "reply 0 final A says hi", "done model=Model One"}));
}

TEST(AskBroker, ATurnStreamsPacedFramesAndKeepsTheChatHistory)
{
    Broker t;
    // 7,000 characters make two fragments (6,000 bytes at most each).
    const std::string longPiece(7000, 'x');
    t.backend->script({Step::piece("Hello "), Step::piece(longPiece), Step::piece(" end")});
    const PhoneTime start = t.clock.now();
    t.ask(t.a, "ask-1", "Tell me", "c1", "m2");
    t.settle();
    const auto frames = t.sentTo(t.a);
    ASSERT_EQ(t.story(t.a).size(), 4u) << ::testing::PrintToString(t.story(t.a));
    EXPECT_EQ(t.story(t.a)[0], "working model=Model Two");
    EXPECT_EQ(t.story(t.a)[1], "reply 0 Hello xxxxxxxxxxxxxx");
    EXPECT_EQ(t.story(t.a)[2].substr(0, 14), "reply 1 final ");
    EXPECT_EQ(t.story(t.a)[3], "done model=Model Two");
    std::string joined;
    for (const auto& frame : frames)
        if (frame.type == "reply")
            joined += *frame.str("text");
    EXPECT_EQ(joined, "Hello " + longPiece + " end");
    // A second apart on the clock, the first frame at once.
    const int64_t t0 = PhoneMessages::ms(start);
    std::vector<int64_t> offsets;
    for (const auto& frame : frames)
        offsets.push_back(frame.ts - t0);
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 1000, 2000, 3000}));
    EXPECT_EQ(t.outcomes(), std::vector<std::string>{"done"});
    EXPECT_TRUE(t.logged("ask done in 2 fragment(s)"));
    {
        std::lock_guard guard(t.lock);
        EXPECT_EQ(t.audits.back().detail.sortedText(),
                  R"({"answer_length":7010,"model":"Model Two","outcome":"done","pair":"a0000000-0000-4000-8000-00000000000a","question_length":7})");
        EXPECT_EQ(t.watchdogDelays, std::vector<std::chrono::milliseconds>{600s});
        EXPECT_EQ(t.disarmed, 1);
    }

    // The same chat carries the turn; "new", another chat and another phone do not.
    t.backend->script({Step::piece("two")});
    t.ask(t.a, "ask-2", "again", "c1");
    t.settle();
    t.ask(t.a, "ask-3", "other chat", "c2");
    t.settle();
    t.ask(t.a, "ask-4", "fresh", "c1", "auto", true);
    t.settle();
    t.ask(t.a, "ask-5", "after fresh", "c1");
    t.settle();
    const auto runs = t.backend->runs();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[0].model, "m2");
    EXPECT_EQ(runs[1].history, (std::vector<AskTurn>{{"Tell me", "Hello " + longPiece + " end"}}));
    EXPECT_EQ(runs[1].model, "m1") << "auto takes the first model";
    EXPECT_TRUE(runs[2].history.empty());
    EXPECT_TRUE(runs[3].history.empty());
    EXPECT_EQ(runs[4].history, (std::vector<AskTurn>{{"fresh", ""}})) << "an empty answer is stored empty";
}

TEST(AskBroker, AnEmptyAnswerStillEndsWithOneFinalReply)
{
    Broker t;
    t.ask(t.a, "ask-1", "Anything?");
    t.settle();
    EXPECT_EQ(t.story(t.a), (std::vector<std::string>{"working model=Model One", "reply 0 final (no answer)",
                                                      "done model=Model One"}));
}

TEST(AskBroker, EveryWayATurnEndsEarly)
{
    struct Case {
        std::string name;
        std::vector<Step> script;
        std::function<void(Broker&)> act;   // while the turn waits at its gate
        std::string failed;
        std::string line;
    };
    const auto cancelAsk = [](const std::string& id) {
        return [id](Broker& t) { t.handle(t.a, "cancel_ask", "c", R"({"ask_id":")" + id + R"("})"); };
    };
    const std::vector<Case> cases = {
        {"phone cancels", {Step::piece("part"), Step::gate()}, cancelAsk("ask-1"),
         "failed reason=cancelled detail=Stopped. model=Model One", "ask cancelled"},
        {"forget", {Step::gate()}, [](Broker& t) { t.broker->forget(t.a.pair.pairId); },
         "failed reason=cancelled detail=Stopped. model=Model One", "ask cancelled"},
        {"disallowed", {Step::gate()}, [](Broker& t) { t.broker->setAllowed(t.a.pair.pairId, false); },
         "failed reason=cancelled detail=Stopped. model=Model One", "ask cancelled"},
        {"stop", {Step::gate()}, [](Broker& t) { t.broker->stop(); },
         "failed reason=cancelled detail=Stopped. model=Model One", "ask cancelled"},
        {"watchdog", {Step::gate()}, [](Broker& t) { t.fireWatchdog(0); },
         "failed reason=timeout detail=The model took too long to answer. model=Model One", "ask timeout"},
        {"watchdog after a cancel mark",
         {Step::hold()},
         [](Broker& t) {
             // The phone's cancel is marked and not yet noticed when the watchdog fires.
             t.handle(t.a, "cancel_ask", "c", R"({"ask_id":"ask-1"})");
             t.fireWatchdog(0);
             t.backend->open();
         },
         "failed reason=timeout detail=The model took too long to answer. model=Model One", "ask timeout"},
        {"provider reason", {Step::piece("so far"), Step::fail("quota")}, [](Broker&) {},
         "failed reason=quota detail=The provider said no. model=Model One", "ask failed: quota"},
        {"other error", {Step::error()}, [](Broker&) {},
         "failed reason=error detail=Something went wrong on the PC. model=Model One", "ask failed: runtime_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker t;
        t.backend->script(c.script);
        t.ask(t.a, "ask-1", "question");
        const bool waits = std::any_of(c.script.begin(), c.script.end(), [](const Step& s) {
            return s.kind == Step::Kind::Gate || s.kind == Step::Kind::Hold;
        });
        if (waits) {
            ASSERT_TRUE(t.backend->waitForGate(1));
        }
        c.act(t);
        t.settle();
        const auto story = t.story(t.a);
        ASSERT_FALSE(story.empty());
        EXPECT_EQ(story.front(), "working model=Model One");
        EXPECT_EQ(story.back(), c.failed);
        EXPECT_TRUE(t.logged(c.line));
        EXPECT_EQ(t.outcomes().back(), "failed:" + c.failed.substr(14, c.failed.find(' ', 14) - 14));
        std::lock_guard guard(t.lock);
        EXPECT_EQ(t.disarmed, 1) << "the watchdog is disarmed";
    }
}

TEST(AskBroker, ACancelForAnotherAskChangesNothingAndTheFailedTurnLeavesTheHistoryAlone)
{
    Broker t;
    t.backend->script({Step::piece("first answer")});
    t.ask(t.a, "ask-1", "first");
    t.settle();
    t.backend->script({Step::piece("partial"), Step::gate(), Step::piece(" rest")});
    t.ask(t.a, "ask-2", "second");
    ASSERT_TRUE(t.backend->waitForGate(1));
    t.handle(t.a, "cancel_ask", "c1", R"({"ask_id":"ask-1"})");
    t.handle(t.a, "cancel_ask", "c2", R"({})");
    t.handle(t.b, "cancel_ask", "c3", R"({"ask_id":"ask-2"})");   // another phone's turn
    t.backend->open();
    t.settle();
    EXPECT_EQ(t.outcomes(), (std::vector<std::string>{"done", "done"}));
    EXPECT_FALSE(t.logged("ask cancelled by the phone"));

    t.backend->script({Step::fail("x")});
    t.ask(t.a, "ask-3", "third");
    t.settle();
    t.ask(t.a, "ask-4", "fourth");
    t.settle();
    const auto runs = t.backend->runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[3].history, (std::vector<AskTurn>{{"first", "first answer"}, {"second", "partial rest"}}));
}

TEST(AskBroker, HistoryIsCutToTwentyTurnsAndLongAnswersAndIdleChatsAreDropped)
{
    Broker t;
    for (int i = 0; i < 22; ++i) {
        t.backend->script({Step::piece("a" + std::to_string(i))});
        t.ask(t.a, "ask-" + std::to_string(i), "q" + std::to_string(i));
        t.settle();
    }
    auto runs = t.backend->runs();
    ASSERT_EQ(runs.back().history.size(), 20u);
    EXPECT_EQ(runs.back().history.front().question, "q1");
    EXPECT_EQ(runs.back().history.back().question, "q20");

    // An answer longer than 60,000 UTF-16 units is stored cut, repairing a split surrogate pair;
    // the audit counts the whole answer.
    Broker u;
    const std::string answer = std::string(59999, 'a') + "\xF0\x9F\x98\x80" + "tail";
    u.backend->script({Step::piece(answer)});
    u.ask(u.a, "ask-1", "long");
    u.settle();
    u.ask(u.a, "ask-2", "next");
    u.settle();
    runs = u.backend->runs();
    ASSERT_EQ(runs[1].history.size(), 1u);
    EXPECT_EQ(runs[1].history[0].answer, std::string(59999, 'a') + "\xEF\xBF\xBD");
    {
        std::lock_guard guard(u.lock);
        EXPECT_EQ(*u.audits[0].detail.find("answer_length")->intValue(), 60004);
    }

    // A chat idle for more than a day is swept at the next turn; one idle exactly a day is kept.
    Broker v;
    v.ask(v.a, "ask-1", "keep", "kept");
    v.settle();
    const PhoneTime keptUsed = v.clock.now();   // a turn's chat is stamped as it ends
    v.ask(v.a, "ask-2", "drop", "dropped");
    v.settle();
    v.clock.advance(keptUsed + 86400s - v.clock.now());
    v.ask(v.a, "ask-3", "again", "kept");
    v.settle();
    v.clock.advance(1ms);
    v.ask(v.a, "ask-4", "again", "dropped");
    v.settle();
    runs = v.backend->runs();
    EXPECT_EQ(runs[2].history.size(), 1u);
    EXPECT_TRUE(runs[3].history.empty());
}

TEST(AskBroker, CutUtf16RepairsASplitSurrogatePair)
{
    const std::string smile = "\xF0\x9F\x98\x80";   // two UTF-16 units
    const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a" + smile, 3, "a" + smile},
        {"a" + smile, 2, "a\xEF\xBF\xBD"},
        {smile + smile, 2, smile},
    };
    for (const auto& [text, limit, expected] : cases)
        EXPECT_EQ(AskBroker::cutUtf16(text, limit), expected) << text << " " << limit;
}

TEST(AskBroker, TheModelsListIsTheFirstTwelveForAnAllowedPhoneAndEmptyOtherwise)
{
    Broker t;
    t.backend->list.clear();
    for (int i = 0; i < 13; ++i)
        t.backend->list.push_back({"m" + std::to_string(i), "Model " + std::to_string(i), "api", std::nullopt});
    t.handle(t.a, "models_request", "req-1", "{}");
    t.registry->setAsk(t.b.pair.pairId, false, false);
    t.handle(t.b, "models_request", "req-2", "{}");
    t.settle();
    const auto forA = t.sentTo(t.a);
    ASSERT_EQ(forA.size(), 1u);
    EXPECT_EQ(forA[0].type, "models");
    EXPECT_EQ(forA[0].str("request_id"), "req-1");
    EXPECT_EQ(memberOf(forA[0].body, "models")->arrayValue()->size(), 12u);
    EXPECT_TRUE(*memberOf(forA[0].body, "enabled")->boolValue());
    const auto forB = t.sentTo(t.b);
    ASSERT_EQ(forB.size(), 1u);
    EXPECT_FALSE(*memberOf(forB[0].body, "enabled")->boolValue());
    EXPECT_TRUE(memberOf(forB[0].body, "models")->arrayValue()->empty());
    EXPECT_TRUE(t.logged("models request: 12 model(s)"));
    EXPECT_TRUE(t.logged("models request: not allowed"));

    // A model beyond the first twelve can still be asked for by id.
    t.ask(t.a, "ask-1", "q", "c1", "m12");
    t.settle();
    EXPECT_EQ(t.backend->runs().at(0).model, "m12");

    // A malformed ask is dropped with its line and no answer.
    t.handle(t.a, "ask", "bad", R"({"chat_id":"c1","text":"   "})");
    t.settle();
    EXPECT_TRUE(t.logged("ignored an ask that was malformed or too long"));
}
