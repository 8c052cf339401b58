// The link engine over an in-process relay, with a test clock, sleep and random source: the
// poll loop's paces, kicks and flags; the receiver's checks with their log lines; sending
// through the per-pair gate; questions to phones with their answers, withdrawals and expiry;
// texts and their statuses; pings, unpairing and revocation.

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPhoneControl/PhoneLink.h"

#include "FakeRelay.h"
#include "PhoneFixtures.h"

#include "OstrelData/SupabaseError.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace phonetest;
using namespace std::chrono_literals;
using data::JSONValue;
using Seconds = PhoneLink::Seconds;

namespace {

const Uuid ThisComputer = *PhoneIds::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

struct AuditEntry {
    std::string event;
    std::optional<std::string> target;
    std::string detail;
};

// Stands in for the loop's sleep: each slice moves the clock, actions run when their time
// comes, and at the end the sleep fails as a cancelled one does, ending the loop.
class ScriptedSleep {
public:
    ScriptedSleep(TestClock& clock, Seconds until) : m_clock(clock), m_start(clock.now()), m_until(until) {}

    void at(Seconds when, std::function<void()> action) { m_actions.push_back({when, std::move(action)}); }
    PhoneLink::Sleep sleep()
    {
        return [this](Seconds step, const platform::CancelToken& token) {
            token.throwIfCancelled();
            m_clock.advance(step);
            const Seconds now = elapsed();
            for (auto& action : m_actions)
                if (!action.done && action.when <= now) {
                    action.done = true;
                    action.run();
                }
            if (now >= m_until) {
                {
                    std::lock_guard lock(m_lock);
                    m_ended = true;
                }
                m_endedSignal.notify_all();
                throw CancelledError("the script ended");
            }
        };
    }
    Seconds elapsed() const { return std::chrono::duration_cast<Seconds>(m_clock.now() - m_start); }
    bool waitForEnd()
    {
        std::unique_lock lock(m_lock);
        return m_endedSignal.wait_for(lock, 30s, [&] { return m_ended; });
    }

private:
    struct Action {
        Seconds when;
        std::function<void()> run;
        bool done = false;
    };
    TestClock& m_clock;
    const PhoneTime m_start;
    const Seconds m_until;
    std::vector<Action> m_actions;
    std::mutex m_lock;
    std::condition_variable m_endedSignal;
    bool m_ended = false;
};

struct Link {
    TestClock clock;
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>([this] { return clock.now(); });
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::shared_ptr<PairRegistry> registry = std::make_shared<PairRegistry>(settings, ThisComputer);
    std::shared_ptr<CountingRandom> random = std::make_shared<CountingRandom>();
    std::mutex lock;   // guards lines and audits
    std::vector<std::string> lines;
    std::vector<AuditEntry> audits;
    std::shared_ptr<PhoneLink> link;
    FarPhone a = FarPhone::make("Phone A", "a0000000-0000-4000-8000-00000000000a");
    FarPhone b = FarPhone::make("Phone B", "b0000000-0000-4000-8000-00000000000b");

    explicit Link(PhoneLink::Sleep sleep = nullptr)
    {
        link = std::make_shared<PhoneLink>(
            relay, registry, ThisComputer, "Desk", [this] { return clock.now(); },
            [this](const std::string& line) {
                std::lock_guard guard(lock);
                lines.push_back(line);
            },
            random, std::move(sleep), 2s, 10s);
        link->setAudit([this](const std::string& event, const std::optional<std::string>& target,
                              const std::optional<data::JSONObject>& detail) {
            std::lock_guard guard(lock);
            audits.push_back({event, target, detail ? JSONValue(*detail).sortedText() : ""});
        });
    }
    ~Link()
    {
        link->stop();
        link->awaitStopped();
        link->settle();
    }

    void pairBoth()
    {
        registry->add(a.pair);
        registry->add(b.pair);
    }
    size_t lineCount(const std::string& text)
    {
        std::lock_guard guard(lock);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
    }
    std::vector<std::string> allLines()
    {
        std::lock_guard guard(lock);
        return lines;
    }
    std::vector<AuditEntry> audited(const std::string& event)
    {
        std::lock_guard guard(lock);
        std::vector<AuditEntry> out;
        for (const auto& entry : audits)
            if (entry.event == event)
                out.push_back(entry);
        return out;
    }
    // A frame from the phone, as it would write it.
    int64_t arrive(FarPhone& phone, const std::string& type, const std::string& json = "{}")
    {
        const std::string sealed = phone.seal(type, members(json));   // takes the phone's next counter
        return relay->put(phone.pair.pairId, "p2d", static_cast<int64_t>(phone.counter), sealed);
    }
    // Every frame this computer sent to the phone, opened as the phone would.
    std::vector<Inbound> sentTo(const FarPhone& phone)
    {
        std::vector<Inbound> out;
        for (const auto& row : relay->rows("d2p"))
            if (row.pairId == phone.pair.pairId) {
                auto message = phone.open(static_cast<uint64_t>(row.counter), row.sealed);
                EXPECT_TRUE(message) << "a frame the phone cannot open";
                if (message)
                    out.push_back(*message);
            }
        return out;
    }
    std::vector<Inbound> sentTo(const FarPhone& phone, const std::string& type)
    {
        auto all = sentTo(phone);
        std::erase_if(all, [&](const Inbound& m) { return m.type != type; });
        return all;
    }
    std::vector<double> times(const std::string& operation, PhoneTime start)
    {
        std::vector<double> out;
        for (const auto& call : relay->calls())
            if (call.operation == operation)
                out.push_back(std::chrono::duration<double>(call.at - start).count());
        return out;
    }
};

PhonePrompt prompt(const std::string& kind = "allow", std::optional<std::vector<std::string>> choices = std::nullopt)
{
    return PhonePrompt{kind, "ostrel-mcp", "Run ls", "ls -la", "run_command", std::string("web-1"),
                       std::string("session 1"), std::move(choices), false};
}

std::string answerJson(const std::string& promptId, const std::string& decision, const std::string& scope = "once",
                       const std::string& note = "")
{
    std::string json = R"({"prompt_id":")" + promptId + R"(","decision":")" + decision + R"(","scope":")" + scope + "\"";
    if (!note.empty())
        json += R"(,"note":")" + note + "\"";
    return json + "}";
}

// Times on the test clock, which moves in 50 ms slices, compared to the millisecond.
void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-3) << i;
}

} // namespace

// The loop -----------------------------------------------------------------------------------

TEST(PhoneLinkLoop, PacesFollowWhatIsGoingOn)
{
    struct Case {
        const char* name;
        bool paired;
        bool question;
        std::vector<double> receives;   // seconds after start
    };
    const Case cases[] = {
        {"nothing to do: no relay call", false, false, {}},
        {"phones paired: every 10 s", true, false, {10, 20, 30}},
        {"a question waits: at once, then every 2 s", true, true, {0, 2, 4, 6, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock* clock = nullptr;
        std::unique_ptr<ScriptedSleep> script;
        std::vector<double> active;
        Link* fixture = nullptr;
        auto holder = std::make_unique<Link>([&](Seconds step, const platform::CancelToken& token) {
            script->sleep()(step, token);
        });
        fixture = holder.get();
        clock = &fixture->clock;
        const PhoneTime start = clock->now();
        script = std::make_unique<ScriptedSleep>(*clock, c.question ? Seconds(9) : Seconds(35));
        fixture->link->setIsActive([&] {
            active.push_back(std::chrono::duration<double>(clock->now() - start).count());
            return true;
        });
        if (c.paired)
            fixture->registry->add(fixture->a.pair);
        if (c.question) {
            ASSERT_TRUE(fixture->link->ask(prompt()));
        }
        fixture->link->start();
        fixture->link->start();   // a second start runs no second loop
        ASSERT_TRUE(script->waitForEnd());
        expectTimes(fixture->times("receive", start), c.receives);
        if (!c.paired) {
            EXPECT_TRUE(fixture->relay->calls().empty());
            // Without anything to do the loop still looks every 10 s.
            expectTimes(active, {0, 10, 20, 30});
        }
        fixture->link->stop();
        holder.reset();
    }
}

TEST(PhoneLinkLoop, AKickDuringAWaitRunsARoundWithinOneSlice)
{
    std::unique_ptr<ScriptedSleep> script;
    Link fixture([&](Seconds step, const platform::CancelToken& token) { script->sleep()(step, token); });
    const PhoneTime start = fixture.clock.now();
    script = std::make_unique<ScriptedSleep>(fixture.clock, Seconds(4));
    fixture.registry->add(fixture.a.pair);
    script->at(Seconds(3.0), [&] { fixture.link->ask(prompt()); });
    fixture.link->start();
    ASSERT_TRUE(script->waitForEnd());
    const auto receives = fixture.times("receive", start);
    ASSERT_FALSE(receives.empty());
    EXPECT_GE(receives[0], 3.0);
    EXPECT_LE(receives[0], 3.05 + 1e-6);
}

TEST(PhoneLinkLoop, AKickEndsTheWaitAtOnceWithoutSlices)
{
    // Without an injected sleep the loop waits on a condition: a kick ends a 10-second wait.
    Link fixture;
    fixture.registry->add(fixture.a.pair);
    std::mutex lock;
    std::condition_variable polled;
    bool seen = false;
    fixture.relay->onCall = [&](const std::string& operation) {
        if (operation != "receive")
            return;
        std::lock_guard guard(lock);
        seen = true;
        polled.notify_all();
    };
    fixture.link->start();
    fixture.link->kick();
    std::unique_lock guard(lock);
    EXPECT_TRUE(polled.wait_for(guard, 5s, [&] { return seen; }));
}

TEST(PhoneLinkLoop, AnUnavailableRelayStopsTheRoundsButTheRevocationCheckStillLooks)
{
    std::unique_ptr<ScriptedSleep> script;
    Link fixture([&](Seconds step, const platform::CancelToken& token) { script->sleep()(step, token); });
    const PhoneTime start = fixture.clock.now();
    script = std::make_unique<ScriptedSleep>(fixture.clock, Seconds(95));
    fixture.registry->add(fixture.a.pair);
    fixture.relay->failWith([&](const std::string&) {
        if (fixture.clock.now() - start < 75s)
            throw RelayUnavailableError();
    });
    fixture.link->start();
    ASSERT_TRUE(script->waitForEnd());
    // The round at 10 s finds no tables when it reads the revocations, and so reads no frames;
    // the next look is the revocation check a minute later, whose answer brings the rounds
    // back, each reading the revocations before the frames.
    expectTimes(fixture.times("receive", start), {90});
    expectTimes(fixture.times("pairs", start), {10, 80, 90});
    EXPECT_EQ(fixture.lineCount("relay not available (the server has no phone control tables yet)"), 1u);
    EXPECT_TRUE(fixture.audited("phone.offline").empty());
    EXPECT_FALSE(fixture.link->unavailable());
}

TEST(PhoneLinkLoop, WhenPhoneControlIsNoLongerWantedTheLinkStops)
{
    std::unique_ptr<ScriptedSleep> script;
    Link fixture([&](Seconds step, const platform::CancelToken& token) { script->sleep()(step, token); });
    script = std::make_unique<ScriptedSleep>(fixture.clock, Seconds(100));
    fixture.pairBoth();
    std::atomic<bool> wanted = true;
    fixture.link->setIsActive([&] { return wanted.load(); });
    const auto question = fixture.link->ask(prompt());
    ASSERT_TRUE(question);
    fixture.link->settle();
    const size_t sent = fixture.relay->rows("d2p").size();
    script->at(Seconds(3), [&] { wanted = false; });
    fixture.link->start();
    EXPECT_EQ(question->answer(), std::nullopt);
    EXPECT_EQ(fixture.link->waitingCount(), 0u);
    fixture.link->settle();
    EXPECT_EQ(fixture.relay->rows("d2p").size(), sent);   // no cancel frames
    EXPECT_FALSE(fixture.link->isRunning());
    // After stop, start runs a new loop.
    wanted = true;
    fixture.link->start();
    EXPECT_TRUE(fixture.link->isRunning());
}

// Failures and the receiver's checks -----------------------------------------------------------

TEST(PhoneLink, OneOfflineReportPerOutageAndOneUnavailableLine)
{
    Link fixture;
    fixture.registry->add(fixture.a.pair);
    std::atomic<int> failing = 2;
    fixture.relay->failWith([&](const std::string& operation) {
        if (operation == "receive" && failing-- > 0)
            throw data::SupabaseError("The server could not be reached.", 0, "network");
    });
    for (int i = 0; i < 3; ++i)
        fixture.link->readPair(fixture.a.pair);
    EXPECT_EQ(fixture.lineCount("offline: SupabaseError"), 1u);
    EXPECT_EQ(fixture.audited("phone.offline").size(), 1u);
    failing = 1;
    fixture.link->readPair(fixture.a.pair);
    EXPECT_EQ(fixture.lineCount("offline: SupabaseError"), 2u);
    EXPECT_EQ(fixture.audited("phone.offline").size(), 2u);

    fixture.relay->failWith([](const std::string&) { throw RelayUnavailableError(); });
    fixture.link->readPair(fixture.a.pair);
    fixture.link->readPair(fixture.a.pair);
    EXPECT_EQ(fixture.lineCount("relay not available (the server has no phone control tables yet)"), 1u);
    EXPECT_TRUE(fixture.link->unavailable());
    EXPECT_EQ(fixture.link->ask(prompt()), nullptr);   // no questions while unavailable
}

TEST(PhoneLink, EveryRowIsCheckedInOrderDroppedWithItsLineAndDeleted)
{
    Link fixture;
    fixture.pairBoth();
    FarPhone& a = fixture.a;
    const std::string good = a.seal("ping", {}, 5000);
    struct Case { const char* name; std::function<void()> write; std::optional<std::string> line; };
    const std::vector<Case> cases = {
        {"another pair's row", [&] { fixture.relay->put(fixture.b.pair.pairId, "p2d", 1, good); },
         "dropped a frame for another pair or direction"},
        {"a negative counter", [&] { fixture.relay->put(a.pair.pairId, "p2d", -1, good); },
         "dropped a frame for another pair or direction"},
        {"not base64", [&] { fixture.relay->put(a.pair.pairId, "p2d", 4000, "%%%"); }, "dropped a frame that is not base64"},
        {"another counter", [&] { fixture.relay->put(a.pair.pairId, "p2d", 4001, good); }, "dropped a frame that did not open"},
        {"the frame itself", [&] { fixture.relay->put(a.pair.pairId, "p2d", 5000, good); }, std::nullopt},
        {"the frame again", [&] { fixture.relay->put(a.pair.pairId, "p2d", 5000, good); },
         "dropped a replayed or reordered frame"},
        {"a newer version", [&] { fixture.relay->put(a.pair.pairId, "p2d", 6000, a.seal("ping", {}, 6000, 2)); },
         "a phone sent a newer message version: update Ostrel"},
        {"no version", [&] { fixture.relay->put(a.pair.pairId, "p2d", 7000, a.seal("ping", {}, 7000, 0)); }, std::nullopt},
        {"an unknown type", [&] { fixture.relay->put(a.pair.pairId, "p2d", 8000, a.seal("dance", {}, 8000)); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = fixture.allLines().size();
        c.write();
        // A row for another pair is read with that pair; hand it to this one as a hostile relay would.
        for (const auto& row : fixture.relay->rows("p2d")) {
            fixture.link->handle(a.pair, row);
            fixture.link->relay().deleteMessage(row.id);
        }
        const auto lines = fixture.allLines();
        if (c.line) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back(), *c.line);
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
    // A frame that opens spends its counter even when its message is unusable.
    EXPECT_EQ(fixture.registry->find(a.pair.pairId)->lastIn, 8000);

    // readPair deletes every row it reads, also when a delete fails.
    fixture.relay->put(a.pair.pairId, "p2d", 9000, a.seal("dance", {}, 9000));
    fixture.relay->put(a.pair.pairId, "p2d", 9001, "%%%");
    fixture.relay->put(a.pair.pairId, "p2d", 9002, a.seal("dance", {}, 9002));
    std::atomic<int> deletes = 0;
    fixture.relay->failWith([&](const std::string& operation) {
        if (operation == "delete" && deletes++ == 0)
            throw data::SupabaseError("The server could not be reached.", 0, "network");
    });
    fixture.link->readPair(*fixture.registry->find(a.pair.pairId));
    EXPECT_EQ(deletes.load(), 3);
    EXPECT_EQ(fixture.relay->rows("p2d").size(), 1u);   // the one whose delete failed
    EXPECT_EQ(fixture.registry->find(a.pair.pairId)->lastIn, 9002);
}

// Sending ------------------------------------------------------------------------------------

TEST(PhoneLink, SendsToOnePairReachTheRelayInCounterOrder)
{
    Link fixture;
    fixture.registry->add(fixture.a.pair);
    std::vector<std::thread> senders;
    for (int t = 0; t < 6; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 15; ++i)
                EXPECT_TRUE(fixture.link->send(fixture.a.pair, PhoneMessages::unpair("u", fixture.clock.now())));
        });
    for (auto& s : senders)
        s.join();
    const auto rows = fixture.relay->rows("d2p");
    ASSERT_EQ(rows.size(), 90u);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_GT(rows[i].counter, rows[i - 1].counter);
    EXPECT_EQ(fixture.sentTo(fixture.a).size(), 90u);
}

TEST(PhoneLink, LocalSendFailuresAreNoOutageAndRelayFailuresAre)
{
    Link fixture;
    fixture.registry->add(fixture.a.pair);
    PhoneMessage tooLong = PhoneMessages::unpair("u", fixture.clock.now());
    tooLong.set("pad", JSONValue(std::string(8200, 'x')));
    const int64_t before = fixture.registry->find(fixture.a.pair.pairId)->nextOut;
    EXPECT_FALSE(fixture.link->send(fixture.a.pair, tooLong));
    EXPECT_GT(fixture.registry->find(fixture.a.pair.pairId)->nextOut, before);   // the counter is spent
    EXPECT_EQ(fixture.lineCount("did not send a frame to a phone: tooLong"), 1u);
    EXPECT_FALSE(fixture.link->send(fixture.b.pair, PhoneMessages::unpair("u", fixture.clock.now())));
    EXPECT_EQ(fixture.lineCount("did not send a frame to a phone: notPaired"), 1u);
    EXPECT_TRUE(fixture.audited("phone.offline").empty());
    EXPECT_TRUE(fixture.relay->rows("d2p").empty());

    std::atomic<bool> down = true;
    fixture.relay->failWith([&](const std::string&) {
        if (down)
            throw data::SupabaseError("The server could not be reached.", 0, "network");
    });
    EXPECT_FALSE(fixture.link->send(fixture.a.pair, PhoneMessages::unpair("u", fixture.clock.now())));
    EXPECT_FALSE(fixture.link->send(fixture.a.pair, PhoneMessages::unpair("u", fixture.clock.now())));
    EXPECT_EQ(fixture.audited("phone.offline").size(), 1u);
    down = false;
    EXPECT_TRUE(fixture.link->send(fixture.a.pair, PhoneMessages::unpair("u", fixture.clock.now())));
    down = true;
    EXPECT_FALSE(fixture.link->send(fixture.a.pair, PhoneMessages::unpair("u", fixture.clock.now())));
    EXPECT_EQ(fixture.audited("phone.offline").size(), 2u);
}

// Questions ----------------------------------------------------------------------------------

TEST(PhoneLinkQuestions, TheFirstAnswerWinsAndTheOtherPhonesAreTold)
{
    Link fixture;
    fixture.pairBoth();
    const auto question = fixture.link->ask(prompt());
    ASSERT_TRUE(question);
    fixture.link->settle();
    EXPECT_EQ(fixture.sentTo(fixture.a, "prompt").size(), 1u);
    EXPECT_EQ(fixture.sentTo(fixture.b, "prompt").size(), 1u);
    ASSERT_EQ(fixture.audited("phone.prompt").size(), 1u);
    EXPECT_EQ(fixture.audited("phone.prompt")[0].detail, R"({"kind":"allow","phones":2,"source":"ostrel-mcp"})");
    EXPECT_EQ(fixture.lineCount("prompt " + question->id().substr(0, 8) + " kind=allow source=ostrel-mcp to 2 phone(s)"),
              1u);

    fixture.arrive(fixture.a, "answer", answerJson(question->id(), "allow", "hour", " fine "));
    fixture.link->pollOnce();
    std::vector<std::optional<PhoneAnswer>> seen(3);
    std::vector<std::thread> waiters;
    for (auto& slot : seen)
        waiters.emplace_back([&] { slot = question->answer(); });
    for (auto& w : waiters)
        w.join();
    for (const auto& answer : seen)
        EXPECT_EQ(answer, (PhoneAnswer{true, AnswerScope::hour, "fine", "Phone A"}));
    EXPECT_EQ(fixture.lineCount("prompt " + question->id().substr(0, 8) + " answered on the phone: allow hour with a note"),
              1u);
    EXPECT_EQ(fixture.audited("phone.answer")[0].target, "Phone A");
    EXPECT_EQ(fixture.audited("phone.answer")[0].detail, R"({"decision":"allow","note":true,"scope":"hour"})");
    fixture.link->settle();
    const auto cancels = fixture.sentTo(fixture.b, "cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].str("reason"), "answered_elsewhere");
    EXPECT_EQ(cancels[0].str("prompt_id"), question->id());
    EXPECT_TRUE(fixture.sentTo(fixture.a, "cancel").empty());

    // A late answer from the other phone, and the dialog answering after the phone: nothing more.
    fixture.arrive(fixture.b, "answer", answerJson(question->id(), "deny"));
    fixture.link->pollOnce();
    EXPECT_EQ(fixture.lineCount("ignored an answer to an unknown or finished prompt"), 1u);
    const size_t lines = fixture.allLines().size();
    question->answeredHere();
    fixture.link->settle();
    EXPECT_EQ(fixture.allLines().size(), lines);
    EXPECT_EQ(fixture.sentTo(fixture.a, "cancel").size() + fixture.sentTo(fixture.b, "cancel").size(), 1u);
}

TEST(PhoneLinkQuestions, TheGrantedScopeIsNarrowedByTheChoicesOffered)
{
    using S = AnswerScope;
    const std::vector<std::string> yesNo = {"allow", "deny"};
    const std::vector<std::string> hourOnly = {"allow", "allow_hour", "deny"};
    struct Case { const char* name; std::string kind; std::optional<std::vector<std::string>> choices;
                  std::string decision; std::string scope; bool allow; S granted; };
    const Case cases[] = {
        {"default choices keep an hour", "allow", std::nullopt, "allow", "hour", true, S::hour},
        {"default choices keep the session", "allow", std::nullopt, "allow", "session", true, S::session},
        {"a delete is once", "delete", std::nullopt, "allow", "hour", true, S::once},
        {"yes or no is once", "allow", yesNo, "allow", "hour", true, S::once},
        {"no session among the choices", "allow", hourOnly, "allow", "session", true, S::once},
        {"a deny is once", "allow", std::nullopt, "deny", "session", false, S::once},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link fixture;
        fixture.registry->add(fixture.a.pair);
        const auto question = fixture.link->ask(prompt(c.kind, c.choices));
        fixture.arrive(fixture.a, "answer", answerJson(question->id(), c.decision, c.scope));
        fixture.link->pollOnce();
        EXPECT_EQ(question->answer(), (PhoneAnswer{c.allow, c.granted, std::nullopt, "Phone A"}));
    }
}

TEST(PhoneLinkQuestions, AnswersFromPhonesNotAskedOrTooLateAreNotTaken)
{
    Link fixture;
    fixture.pairBoth();
    fixture.registry->setEnabled(fixture.b.pair.pairId, false);
    const auto question = fixture.link->ask(prompt());
    EXPECT_EQ(question->pairIds(), std::vector<Uuid>{fixture.a.pair.pairId});
    bool newer = false;
    const std::string allow = R"({"v":1,"t":"answer","id":"x",)" + answerJson(question->id(), "allow").substr(1);
    fixture.link->onAnswer(fixture.b.pair, *PhoneMessages::read(asBytes(allow), newer));
    EXPECT_EQ(fixture.lineCount("ignored an answer to an unknown or finished prompt"), 1u);
    EXPECT_FALSE(question->isCompleted());

    // At its expiry time the answer is dropped without a line; the sweep ends the question.
    fixture.clock.advance(PhoneLink::promptLife);
    const size_t lines = fixture.allLines().size();
    fixture.link->onAnswer(fixture.a.pair, *PhoneMessages::read(asBytes(allow), newer));
    EXPECT_EQ(fixture.allLines().size(), lines);
    EXPECT_FALSE(question->isCompleted());
    fixture.link->pollOnce();
    EXPECT_EQ(question->answer(), std::nullopt);
    EXPECT_EQ(fixture.lineCount("prompt " + question->id().substr(0, 8) + " expired"), 1u);
    fixture.link->settle();
    const auto cancels = fixture.sentTo(fixture.a, "cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].str("reason"), "expired");
    EXPECT_TRUE(fixture.sentTo(fixture.b, "cancel").empty());
}

TEST(PhoneLinkQuestions, WithdrawingEndsAQuestionOnceAndTwentyMayWait)
{
    Link fixture;
    fixture.pairBoth();
    std::vector<std::shared_ptr<PhoneAsk>> questions;
    for (size_t i = 0; i < PhoneLink::maxWaiting; ++i)
        questions.push_back(fixture.link->ask(prompt()));
    fixture.link->settle();
    const size_t lines = fixture.allLines().size();
    try {
        fixture.link->ask(prompt());
        ADD_FAILURE() << "a 21st question was taken";
    } catch (const PhoneLinkError& error) {
        EXPECT_EQ(error.code(), PhoneLinkError::tooManyWaiting);
    }
    EXPECT_EQ(fixture.allLines().size(), lines);

    questions[0]->withdraw();
    questions[0]->withdraw();
    EXPECT_EQ(questions[0]->answer(), std::nullopt);
    fixture.link->settle();
    for (FarPhone* phone : {&fixture.a, &fixture.b}) {
        const auto cancels = fixture.sentTo(*phone, "cancel");
        ASSERT_EQ(cancels.size(), 1u);
        EXPECT_EQ(cancels[0].str("reason"), "withdrawn");
    }
    EXPECT_EQ(fixture.lineCount("prompt " + questions[0]->id().substr(0, 8) + " withdrawn"), 1u);
    EXPECT_TRUE(fixture.link->ask(prompt()));

    questions[1]->answeredHere();
    fixture.link->settle();
    EXPECT_EQ(fixture.sentTo(fixture.a, "cancel").back().str("reason"), "answered_elsewhere");

    // Stopping ends the rest with no answer and no frames.
    const size_t frames = fixture.relay->rows("d2p").size();
    fixture.link->stop();
    for (size_t i = 2; i < questions.size(); ++i)
        EXPECT_EQ(questions[i]->answer(), std::nullopt);
    fixture.link->settle();
    EXPECT_EQ(fixture.relay->rows("d2p").size(), frames);
}

TEST(PhoneLinkQuestions, RedactionAndTheTestQuestion)
{
    Link fixture;
    fixture.registry->add(fixture.a.pair);
    fixture.link->setRedactor([](const std::string& text) { return "[" + text + "]"; });
    fixture.link->ask(prompt());
    fixture.link->settle();
    const auto sent = fixture.sentTo(fixture.a, "prompt").at(0);
    EXPECT_EQ(sent.str("title"), "[Run ls]");
    EXPECT_EQ(sent.str("body"), "[ls -la]");
    EXPECT_EQ(sent.str("target"), "[web-1]");
    EXPECT_EQ(sent.str("tool"), "run_command");
    EXPECT_EQ(sent.str("session"), "session 1");
    EXPECT_EQ(memberOf(sent.body, "expires_at")->intValue(), sent.ts + 300'000);

    fixture.link->setRedactor(nullptr);
    fixture.link->testPrompt("T", "B", "claude");
    fixture.link->settle();
    fixture.link->testPrompt("T", "B", "delete");
    fixture.link->settle();
    const auto tests = fixture.sentTo(fixture.a, "prompt");
    ASSERT_EQ(tests.size(), 3u);
    EXPECT_EQ(tests[1].str("source"), "claude-code");
    EXPECT_EQ(tests[1].str("tool"), "test");
    EXPECT_EQ(tests[1].str("session"), "Ostrel test");
    EXPECT_EQ(memberOf(tests[1].body, "target"), nullptr);
    EXPECT_EQ(tests[2].str("source"), "ostrel-mcp");
    EXPECT_EQ(memberOf(tests[2].body, "destructive")->boolValue(), true);
    EXPECT_EQ(memberOf(tests[2].body, "choices")->text(), R"(["allow","deny"])");
}

TEST(PhoneLinkQuestions, AQuestionNoPhoneGotEndsAtOnceUnaudited)
{
    Link fixture;
    fixture.pairBoth();
    fixture.relay->failWith([](const std::string& operation) {
        if (operation == "send")
            throw data::SupabaseError("The server could not be reached.", 0, "network");
    });
    const auto question = fixture.link->ask(prompt());
    ASSERT_TRUE(question);
    EXPECT_EQ(question->answer(), std::nullopt);
    fixture.link->settle();
    EXPECT_TRUE(fixture.audited("phone.prompt").empty());
    EXPECT_EQ(fixture.link->waitingCount(), 0u);

    Link nobody;
    EXPECT_EQ(nobody.link->ask(prompt()), nullptr);
    nobody.registry->add(nobody.a.pair);
    nobody.link->setIsActive([] { return false; });
    EXPECT_EQ(nobody.link->ask(prompt()), nullptr);
}

// Texts, pings, unpairing ----------------------------------------------------------------------

TEST(PhoneLinkTexts, TextsReachTheApplicationAndTheirStatusGoesBack)
{
    Link fixture;
    fixture.registry->add(fixture.a.pair);
    std::vector<PhoneTextMessage> received;
    fixture.link->setOnMessage([&](const PhoneTextMessage& message) {
        received.push_back(message);
        return PhoneLink::MessageReply{"queued", std::string(201, 'd')};
    });
    fixture.arrive(fixture.a, "message", R"({"text":")" + std::string(2001, 'x') + R"(","session":"web"})");
    fixture.arrive(fixture.a, "message", R"({"text":"  keep my blanks \n"})");
    fixture.arrive(fixture.a, "message", R"({"text":" \n\t "})");
    fixture.arrive(fixture.a, "message", R"({"text":7})");
    fixture.link->pollOnce();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].text, std::string(2000, 'x'));
    EXPECT_EQ(received[0].session, "web");
    EXPECT_EQ(received[0].pairName, "Phone A");
    EXPECT_EQ(received[1].text, "  keep my blanks \n");
    EXPECT_EQ(received[1].session, "latest");
    EXPECT_EQ(fixture.lineCount("message from a phone: queued"), 2u);
    EXPECT_EQ(fixture.audited("phone.message").size(), 2u);
    EXPECT_EQ(fixture.audited("phone.message")[0].detail, R"({"state":"queued"})");
    fixture.link->settle();
    auto statuses = fixture.sentTo(fixture.a, "message_status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_NE(statuses[0].str("message_id"), statuses[1].str("message_id"));
    // The two statuses are sent side by side, so they may reach the relay in either order.
    const auto& first = statuses[0].str("message_id") == received[0].id ? statuses[0] : statuses[1];
    EXPECT_EQ(first.str("message_id"), received[0].id);
    EXPECT_EQ(*first.str("detail"), std::string(199, 'd') + "\xE2\x80\xA6");

    // A later status, and a status for a phone that is gone.
    fixture.link->sendStatus(fixture.a.pair.pairId, received[1].id, "delivered", "");
    fixture.link->sendStatus(fixture.b.pair.pairId, received[1].id, "delivered", "");
    statuses = fixture.sentTo(fixture.a, "message_status");
    EXPECT_EQ(statuses.back().str("state"), "delivered");
    EXPECT_EQ(fixture.relay->rows("d2p").size(), 3u);

    // Nothing takes texts: the phone is told so.
    fixture.link->setOnMessage(nullptr);
    fixture.arrive(fixture.a, "message", R"({"text":"hello"})");
    fixture.link->pollOnce();
    fixture.link->settle();
    EXPECT_EQ(fixture.sentTo(fixture.a, "message_status").back().str("detail"),
              "Nothing on this PC can take a message right now.");
}

TEST(PhoneLinkTexts, PingsUnpairingTheAssistantAndRevocation)
{
    Link fixture;
    fixture.pairBoth();
    int changes = 0;
    fixture.link->setPairsChanged([&] { ++changes; });

    const std::string pingId = "msg-" + std::to_string(fixture.a.counter);   // the id seal gives it
    fixture.arrive(fixture.a, "ping");
    fixture.arrive(fixture.a, "ask", R"({"chat_id":"c","text":"hi"})");   // nobody serves questions
    fixture.link->pollOnce();
    fixture.link->settle();
    const auto pongs = fixture.sentTo(fixture.a, "pong");
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].str("ping_id"), pingId);
    EXPECT_EQ(memberOf(pongs[0].body, "caps")->text(), R"(["ask1"])");

    struct Asks final : PhoneAskHandler {
        std::vector<std::string> types;
        std::vector<Uuid> forgotten;
        int stops = 0;
        void handle(const PhonePair&, const Inbound& message) override { types.push_back(message.type); }
        void forget(const Uuid& pairId) override { forgotten.push_back(pairId); }
        void stop() override { ++stops; }
    };
    const auto asks = std::make_shared<Asks>();
    fixture.link->setAsks(asks);
    fixture.arrive(fixture.a, "models_request");
    fixture.arrive(fixture.a, "ask", R"({"chat_id":"c","text":"hi"})");
    fixture.arrive(fixture.a, "cancel_ask", R"({"ask_id":"q"})");
    fixture.arrive(fixture.a, "unpair");
    fixture.link->pollOnce();
    EXPECT_EQ(asks->types, (std::vector<std::string>{"models_request", "ask", "cancel_ask"}));
    EXPECT_FALSE(fixture.registry->find(fixture.a.pair.pairId));
    EXPECT_EQ(fixture.lineCount("a phone unpaired"), 1u);
    EXPECT_EQ(fixture.audited("phone.unpair")[0].target, "Phone A");
    EXPECT_EQ(fixture.audited("phone.unpair")[0].detail, R"({"by":"phone"})");
    EXPECT_EQ(changes, 1);
    // An "unpair" for a pair already gone does nothing.
    const std::string unpair = fixture.a.seal("unpair");
    fixture.link->handle(fixture.a.pair, {99, fixture.a.pair.pairId, "p2d", int64_t(fixture.a.counter), unpair});
    EXPECT_EQ(changes, 1);
    fixture.link->stop();
    EXPECT_EQ(asks->stops, 1);

    // A pair revoked on the other side goes once.
    fixture.relay->setPairRows({{fixture.b.pair.pairId, ThisComputer, fixture.b.pair.peerDeviceId, PhoneClock::now()},
                                {fixture.a.pair.pairId, ThisComputer, fixture.a.pair.peerDeviceId, PhoneClock::now()}});
    EXPECT_TRUE(fixture.link->checkRevoked());
    EXPECT_TRUE(fixture.link->checkRevoked());
    EXPECT_TRUE(fixture.registry->all().empty());
    EXPECT_EQ(fixture.lineCount("a phone was removed on the other side"), 1u);
    EXPECT_EQ(changes, 2);
    // Each pair that went, once, told to the asks handler: its question here goes with it.
    EXPECT_EQ(asks->forgotten, (std::vector<Uuid>{fixture.a.pair.pairId, fixture.b.pair.pairId}));
}

// The phone's side of the exchange over the relay in memory: a request row as the phone writes
// it, and the phone's turn once this computer has committed.
struct TestPhones {
    SystemPhoneRandom random;
    std::map<Uuid, std::pair<Bytes, Bytes>> given;   // request id: the key and nonce it gave

    PairRequest request(const Link& t, std::string name, std::optional<int64_t> version = 2)
    {
        PairRequest row{Uuid::random(), ThisComputer, Uuid::random(), std::move(name), " Pixel 9\t", "", std::nullopt,
                        std::nullopt, "pending", t.clock.now() + std::chrono::minutes(5)};
        row.pairingVersion = version;
        if (!version)
            row.phonePub = platform::Crypto::base64(PhoneCrypto::newKeyPair(random).publicKey);
        return row;
    }
    // Every committed request gets a fresh key and nonce (or the given key text).
    void answer(FakeRelay& relay, std::optional<std::string> key = std::nullopt)
    {
        auto rows = relay.requests();
        for (auto& row : rows)
            if (row.status == "committed") {
                const Bytes pub = PhoneCrypto::newKeyPair(random).publicKey, nonce = random.bytes(32);
                given[row.id] = {pub, nonce};
                row.status = "keyed";
                row.phonePub = key.value_or(platform::Crypto::base64(pub));
                row.phoneNonce = platform::Crypto::base64(nonce);
            }
        relay.setRequests(rows);
    }
    // The number the phone shows for its request, after checking the reveal as it must.
    std::optional<std::string> number(FakeRelay& relay, const Uuid& id)
    {
        for (const auto& row : relay.requests()) {
            if (row.id != id || row.status != "offered")
                continue;
            const Bytes pcPub = *platform::Crypto::fromBase64(*row.pcPub), pcNonce = *platform::Crypto::fromBase64(*row.pcNonce);
            if (PhoneCrypto::hex(PhoneCrypto::commitment(id, pcPub, pcNonce)) != row.pcCommit)
                return std::nullopt;
            return PhoneCrypto::pairingNumber(id, given[id].first, pcPub, given[id].second, pcNonce);
        }
        return std::nullopt;
    }
};

TEST(PhoneLinkPairing, RequestsAreReadOnlyWhileAWindowIsOpenAndGoCommitmentFirst)
{
    Link t;
    TestPhones phones;
    std::vector<PairingOffer> shown;
    std::vector<std::string> refused;
    t.link->setPairingRequested([&](const PairingOffer& offer) { shown.push_back(offer); });
    t.link->setPairingRefused([&](const std::string& why) { refused.push_back(why); });
    PairRequest good = phones.request(t, "\aWork phone\n");
    PairRequest other = phones.request(t, "other computer");
    other.pcDeviceId = Uuid::random();
    PairRequest expiring = phones.request(t, "runs out now");
    expiring.expiresAt = t.clock.now();
    PairRequest longName = phones.request(t, std::string(100, 'n'));
    PairRequest older = phones.request(t, "older app", std::nullopt);
    PairRequest newer = phones.request(t, "newer app", 3);
    PairRequest elsewhere = phones.request(t, "someone else's commitment");
    elsewhere.status = "committed";
    elsewhere.pcCommit = std::string(64, 'a');
    t.relay->setRequests({other, expiring, older, newer, elsewhere, good, longName});

    // No window: nothing is read.
    t.link->pollOnce();
    EXPECT_EQ(t.relay->count("pairRequests"), 0u);

    // The first pass only commits, to the two that can pair; the older form is refused with
    // the sentence for the sheet, once.
    auto first = t.link->openPairingWindow();
    auto second = t.link->openPairingWindow();
    EXPECT_EQ(t.link->pairingWindowCount(), 2);
    t.link->pollOnce();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(t.relay->commits().size(), 2u);
    EXPECT_TRUE(t.relay->offered().empty());
    EXPECT_EQ(refused, std::vector<std::string>{PhoneLink::olderPhoneText});
    EXPECT_EQ(t.relay->answers(), (std::vector<std::pair<Uuid, std::string>>{{older.id, "denied"}}));

    // Once the phones gave their keys and nonces, this computer reveals and shows the number
    // the phone derives, after the phone's check of the commitment.
    phones.answer(*t.relay);
    t.link->pollOnce();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].requestId, good.id);
    EXPECT_EQ(shown[0].phoneName, "Work phone");
    EXPECT_EQ(shown[0].phoneInfo, "Pixel 9");
    EXPECT_EQ(shown[0].sas.size(), 6u);
    EXPECT_EQ(phones.number(*t.relay, good.id), shown[0].sas);
    EXPECT_EQ(phones.number(*t.relay, longName.id), shown[1].sas);
    EXPECT_EQ(shown[1].phoneName, std::string(64, 'n'));
    EXPECT_EQ(t.relay->offered().size(), 2u);
    t.link->pollOnce();
    EXPECT_EQ(shown.size(), 2u);                // shown once
    EXPECT_EQ(refused.size(), 1u);              // refused once

    // Closing one window twice, then dropping it, counts once; the last one forgets the offers.
    first->close();
    first->close();
    first.reset();
    EXPECT_EQ(t.link->pairingWindowCount(), 1);
    second.reset();
    EXPECT_EQ(t.link->pairingWindowCount(), 0);
    EXPECT_FALSE(t.link->allowPairing(good.id));
    EXPECT_EQ(t.relay->count("addPair"), 0u);

    // A keyed row over another commitment is not revealed; a phone key or nonce of any length
    // but 32 bytes (an empty one too) forgets the offer; a reveal whose write fails is shown all
    // the same, since the relay saw it.
    PairRequest late = phones.request(t, "late");
    PairRequest swapped = phones.request(t, "swapped");
    PairRequest shortKey = phones.request(t, "short key");
    PairRequest emptyNonce = phones.request(t, "empty nonce");
    PairRequest shortNonce = phones.request(t, "short nonce");
    PairRequest longNonce = phones.request(t, "long nonce");
    PairRequest emptyKey = phones.request(t, "empty key");
    t.relay->setRequests({late, swapped, shortKey, emptyNonce, shortNonce, longNonce, emptyKey});
    auto window = t.link->openPairingWindow();
    t.link->pollOnce();
    ASSERT_EQ(t.relay->commits().size(), 9u);
    phones.answer(*t.relay);
    auto rows = t.relay->requests();
    rows[1].pcCommit = std::string(64, 'b');
    rows[2].phonePub = platform::Crypto::base64(Bytes(31, 7));
    rows[3].phoneNonce = "";
    rows[4].phoneNonce = platform::Crypto::base64(Bytes(31, 7));
    rows[5].phoneNonce = platform::Crypto::base64(Bytes(33, 7));
    rows[6].phonePub = "";
    t.relay->setRequests(rows);
    t.relay->failWith([](const std::string& operation) {
        if (operation == "offer")
            throw std::runtime_error("offline");
    });
    t.link->pollOnce();
    t.relay->failWith(nullptr);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2].requestId, late.id);
    EXPECT_EQ(t.lineCount("offline: runtime_error"), 1u);
    t.link->pollOnce();
    EXPECT_EQ(shown.size(), 3u);

    // Allowed once: the pair as pairing leaves it, with the key the phone gave, and the answer
    // carries the confirm code.
    ASSERT_TRUE(t.link->allowPairing(late.id));
    EXPECT_FALSE(t.link->allowPairing(late.id));
    const auto pair = t.registry->find(late.id);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->peerPublic, platform::Crypto::base64(phones.given[late.id].first));
    EXPECT_EQ(pair->lastIn, -1);
    EXPECT_EQ(pair->nextOut, 0);
    EXPECT_TRUE(pair->enabled);
    EXPECT_EQ(pair->pcDeviceId, ThisComputer);
    EXPECT_EQ(t.relay->count("addPair"), 1u);
    EXPECT_EQ(t.relay->answers().back(), (std::pair<Uuid, std::string>{late.id, "allowed"}));
    EXPECT_EQ(t.audited("phone.pair").size(), 1u);

    // Unpairing an unknown pair does nothing; a known one goes even when the relay fails.
    t.link->unpair(Uuid::random());
    EXPECT_EQ(t.relay->count("revokePair"), 0u);
    t.relay->failWith([](const std::string& operation) {
        if (operation == "revokePair" || operation == "send")
            throw std::runtime_error("offline");
    });
    t.link->unpair(late.id);
    EXPECT_FALSE(t.registry->find(late.id));
    EXPECT_EQ(t.lineCount("unpaired a phone"), 1u);
    EXPECT_EQ(t.audited("phone.unpair").back().detail, R"({"by":"pc"})");
}

// What a relay's operator can write into the pairing tables and the pair rows, against the
// intake's bounds: a request's life is capped whatever expiry it carries, one round reads the
// newest few of a flood, an id already paired is refused and audited, and a pair revoked on
// the relay has no answer taken.
TEST(PhoneLinkPairing, WhatTheRelayPlantsFloodsReusesOrRevokesIsNotTaken)
{
    struct Run {
        Link t;
        TestPhones phones;
        std::vector<PairingOffer> shown;
        std::shared_ptr<PairingWindow> window;
        Run()
        {
            t.link->setPairingRequested([this](const PairingOffer& offer) { shown.push_back(offer); });
        }
        PairRequest planted()
        {
            PairRequest row = phones.request(t, "planted");
            row.expiresAt = t.clock.now() + std::chrono::hours(24 * 365 * 75);
            t.relay->setRequests({row});
            window = t.link->openPairingWindow();
            return row;
        }
    };
    struct Case {
        const char* name;
        // Plays the relay and the person; true when what the relay wrote was taken.
        std::function<bool(Run&)> play;
        size_t commits, shown, denied, refusals;
    };
    const Case cases[] = {
        {"planted 75 years ahead, its phone answering after five minutes",
         [](Run& r) {
             r.planted();
             r.t.link->pollOnce();
             r.t.clock.advance(PhoneLink::pairingLife + 1s);
             r.phones.answer(*r.t.relay);
             r.t.link->pollOnce();
             return !r.shown.empty();
         },
         1, 0, 0, 0},
        {"planted 75 years ahead, shown, allowed after five minutes",
         [](Run& r) {
             const PhoneTime start = r.t.clock.now();
             const PairRequest row = r.planted();
             r.t.link->pollOnce();
             r.phones.answer(*r.t.relay);
             r.t.link->pollOnce();
             EXPECT_EQ(r.shown.at(0).expiresAt, start + std::chrono::minutes(5));
             r.t.clock.advance(PhoneLink::pairingLife + 1s);
             const bool paired = r.t.link->allowPairing(row.id);
             EXPECT_EQ(r.t.lineCount("a pairing ran out before it was allowed"), 1u);
             return paired;
         },
         1, 1, 0, 0},
        {"a flood of 3,000 requests: one round commits to the newest eight",
         [](Run& r) {
             std::vector<PairRequest> flood;
             for (int i = 0; i < 3000; ++i)
                 flood.push_back(r.phones.request(r.t, "flood " + std::to_string(i)));
             r.t.relay->setRequests(flood);
             r.window = r.t.link->openPairingWindow();
             r.t.link->pollOnce();
             const auto rows = r.t.relay->requests();
             EXPECT_EQ(rows[2991].status, "pending");
             for (size_t i = 2992; i < 3000; ++i)
                 EXPECT_EQ(rows[i].status, "committed") << i;
             return false;
         },
         8, 0, 0, 0},
        {"a request under a paired phone's id, read twice",
         [](Run& r) {
             r.t.registry->add(r.t.a.pair);
             PairRequest row = r.phones.request(r.t, "Phone A again");
             row.id = r.t.a.pair.pairId;
             r.t.relay->setRequests({row});
             r.window = r.t.link->openPairingWindow();
             r.t.link->pollOnce();
             r.t.link->pollOnce();
             const auto refused = r.t.audited("phone.refuse");
             EXPECT_EQ(refused.at(0).target, "Phone A again");
             EXPECT_EQ(refused.at(0).detail, R"({"reason":"already paired"})");
             const auto kept = r.t.registry->find(r.t.a.pair.pairId);
             return !kept || kept->peerPublic != r.t.a.pair.peerPublic || kept->myPrivate != r.t.a.pair.myPrivate;
         },
         0, 0, 1, 1},
        {"four requests keyed at once and one a round later: the four are shown as one round",
         [](Run& r) {
             std::vector<PairRequest> rows;
             for (int i = 0; i < 4; ++i)
                 rows.push_back(r.phones.request(r.t, "burst " + std::to_string(i)));
             r.t.relay->setRequests(rows);
             r.window = r.t.link->openPairingWindow();
             r.t.link->pollOnce();
             r.phones.answer(*r.t.relay);
             auto later = r.t.relay->requests();
             later.push_back(r.phones.request(r.t, "later"));
             r.t.relay->setRequests(later);
             r.t.link->pollOnce();
             r.phones.answer(*r.t.relay);
             r.t.link->pollOnce();
             EXPECT_EQ(r.shown.size(), 5u);
             for (size_t i = 1; i < 4; ++i)
                 EXPECT_EQ(r.shown.at(i).round, r.shown.at(0).round) << i;
             EXPECT_NE(r.shown.at(0).round, 0u);
             EXPECT_GT(r.shown.at(4).round, r.shown.at(0).round);
             return false;
         },
         5, 5, 0, 0},
        {"an answer from a pair revoked on the relay in the same round",
         [](Run& r) {
             r.t.registry->add(r.t.a.pair);
             const auto question = r.t.link->ask(prompt());
             r.t.link->settle();
             r.t.arrive(r.t.a, "answer", answerJson(question->id(), "allow", "session"));
             r.t.relay->setPairRows({{r.t.a.pair.pairId, ThisComputer, r.t.a.pair.peerDeviceId, PhoneClock::now()}});
             r.t.link->pollOnce();
             EXPECT_FALSE(r.t.registry->find(r.t.a.pair.pairId));
             EXPECT_EQ(r.t.relay->count("receive"), 0u);
             return question->isCompleted();
         },
         0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run run;
        EXPECT_FALSE(c.play(run));
        EXPECT_EQ(run.t.relay->commits().size(), c.commits);
        EXPECT_EQ(run.shown.size(), c.shown);
        EXPECT_EQ(run.t.relay->answers().size(), c.denied);
        EXPECT_EQ(run.t.audited("phone.refuse").size(), c.refusals);
    }
}
