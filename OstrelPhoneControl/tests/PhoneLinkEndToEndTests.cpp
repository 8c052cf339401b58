// The link end to end: this computer's link over SupabaseRelay and the backend stand-in on its
// real PostgreSQL, and phones played by testsupport's simulator, which seals, opens and reads
// the rows by the wire rules alone. Questions raced between two phones, texts, pings, what a
// hostile relay could write, and an outage with the stand-in stopped and started again.

#include "OstrelPhoneControl/PhoneLink.h"
#include "OstrelPhoneControl/SupabaseRelay.h"

#include "PhoneFixtures.h"

#include "OstrelData/SupabaseClient.h"
#include "testsupport/Backend.h"
#include "testsupport/PhoneSimulator.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace phonetest;
using namespace std::chrono_literals;
using data::JSONValue;
using testsupport::Backend;
using testsupport::PhoneSimulator;

namespace {

const Uuid ThisComputer = *PhoneIds::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const std::string Email = "ann@example.test";
const std::string Password = "correct horse";

class Phone {
public:
    Phone(const Backend& backend, std::string name) : m_sim(backend.url(), backend.publishableKey(), Email, Password),
                                                     m_name(std::move(name))
    {
    }

    const std::string& name() const { return m_name; }

    JSONValue command(const JSONValue& command, std::chrono::milliseconds limit = 30s)
    {
        const std::string line = m_sim.command(command.text(), limit);
        JSONValue answer = JSONValue::parse(line);
        EXPECT_NE(answer.find("event")->stringValue(), "error") << line << "\n" << m_sim.output();
        return answer;
    }
    // The next frame of this type from the computer.
    JSONValue await(const std::string& type, int timeoutMs = 15000)
    {
        return command(JSONValue::obj({{"cmd", "await"}, {"t", type}, {"timeout_ms", timeoutMs}}),
                       std::chrono::milliseconds(timeoutMs + 30000));
    }
    JSONValue message(const std::string& type)
    {
        const JSONValue frame = await(type);
        EXPECT_FALSE(frame.find("timeout")) << "no " << type << " frame\n" << m_sim.output();
        const JSONValue* message = frame.find("message");
        return message ? *message : JSONValue();
    }
    void send(const std::string& type, const JSONValue& body = JSONValue::obj({}))
    {
        command(JSONValue::obj({{"cmd", "send"}, {"t", type}, {"body", body}}));
    }
    std::vector<std::string> problems()
    {
        std::vector<std::string> out;
        // The answer is kept: a range over a member of a temporary outlives the temporary.
        const JSONValue answer = command(JSONValue::obj({{"cmd", "problems"}}));
        for (const auto& p : *answer.find("problems")->arrayValue())
            out.push_back(*p.stringValue());
        return out;
    }
    JSONValue waitFor(const std::string& what, int timeoutMs = 15000)
    {
        return command(JSONValue::obj({{"cmd", what}, {"timeout_ms", timeoutMs}}), std::chrono::milliseconds(timeoutMs + 30000));
    }
    std::string request(const std::string& name, const std::string& info = "", int64_t expiresInMs = 300000,
                        bool older = false)
    {
        return *command(JSONValue::obj({{"cmd", "request"}, {"pc_device_id", PhoneIds::text(ThisComputer)},
                                        {"name", name}, {"info", info}, {"expires_in_ms", expiresInMs},
                                        {"older", older}}))
                    .find("request_id")
                    ->stringValue();
    }
    int64_t rowsLeft() { return *command(JSONValue::obj({{"cmd", "rows"}})).find("rows")->intValue(); }
    std::string output() const { return m_sim.output(); }

private:
    PhoneSimulator m_sim;
    std::string m_name;
};

// This computer: the signed-in client, the relay, the registry and the link, with a clock that
// a test can move ahead.
struct Computer {
    Backend& backend;
    std::shared_ptr<data::SupabaseClient> client;
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    std::shared_ptr<PairRegistry> registry = std::make_shared<PairRegistry>(settings, ThisComputer);
    std::atomic<int64_t> ahead{0};   // nanoseconds
    std::mutex lock;                 // guards lines and audits
    std::condition_variable logged;
    std::vector<std::string> lines;
    std::vector<std::string> audits;
    std::vector<PairingOffer> offers;
    std::vector<std::string> refusals;
    std::shared_ptr<PhoneLink> link;

    explicit Computer(Backend& backend) : backend(backend)
    {
        client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto answer = client->send("POST", "/auth/v1/signup",
                                         JSONValue::obj({{"email", Email}, {"password", Password}}));
        client->setSession(data::SupabaseClient::parseSession(*answer));
        const auto now = [this] { return PhoneClock::now() + std::chrono::nanoseconds(ahead.load()); };
        link = std::make_shared<PhoneLink>(
            std::make_shared<SupabaseRelay>(client, now), registry, ThisComputer, "Desk", now,
            [this](const std::string& line) {
                {
                    std::lock_guard guard(lock);
                    lines.push_back(line);
                }
                logged.notify_all();
            },
            std::make_shared<SystemPhoneRandom>(), nullptr, 0.05s, 0.2s);
        link->setAudit([this](const std::string& event, const std::optional<std::string>&,
                              const std::optional<data::JSONObject>&) {
            {
                std::lock_guard guard(lock);
                audits.push_back(event);
            }
            logged.notify_all();
        });
        link->setPairingRequested([this](const PairingOffer& offer) {
            {
                std::lock_guard guard(lock);
                offers.push_back(offer);
            }
            logged.notify_all();
        });
        link->setPairingRefused([this](const std::string& why) {
            {
                std::lock_guard guard(lock);
                refusals.push_back(why);
            }
            logged.notify_all();
        });
    }
    ~Computer()
    {
        link->stop();
        link->awaitStopped();
        link->settle();
    }

    // Pairs a phone as pairing would leave it: the pair row on the relay, the record here.
    PhonePair pair(Phone& phone)
    {
        SystemPhoneRandom random;
        const auto keys = PhoneCrypto::newKeyPair(random);
        const Uuid pairId = Uuid::random();
        const auto answer = phone.command(JSONValue::obj(
            {{"cmd", "pair"}, {"pair_id", PhoneIds::text(pairId)}, {"pc_public", platform::Crypto::base64(keys.publicKey)}}));
        PhonePair pair;
        pair.pairId = pairId;
        pair.peerDeviceId = Uuid::random();
        pair.peerName = phone.name();
        pair.peerPublic = *answer.find("phone_public")->stringValue();
        pair.myPrivate = platform::Crypto::base64(keys.privateKey);
        pair.myPublic = platform::Crypto::base64(keys.publicKey);
        pair.created = PairRegistry::iso(PhoneClock::now());
        EXPECT_EQ(answer.find("confirm")->stringValue(), PhoneCrypto::hex(pair.keys().confirm));
        link->relay().addPair(pairId, ThisComputer, pair.peerDeviceId, "Desk", phone.name());
        registry->add(pair);
        return pair;
    }

    bool waitForLine(const std::string& line, size_t count = 1, std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(lock);
        return logged.wait_for(guard, limit, [&] { return std::count(lines.begin(), lines.end(), line) >= long(count); });
    }
    std::optional<PairingOffer> waitForOffer(size_t count, std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(lock);
        if (!logged.wait_for(guard, limit, [&] { return offers.size() >= count; }))
            return std::nullopt;
        return offers[count - 1];
    }
    size_t offerCount()
    {
        std::lock_guard guard(lock);
        return offers.size();
    }
    size_t lineCount(const std::string& line)
    {
        std::lock_guard guard(lock);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // The link writes a line before the audit entry that goes with it, so a test that has seen
    // the line waits for the entry too.
    bool waitForAudit(const std::string& event, size_t count, std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(lock);
        return logged.wait_for(guard, limit, [&] { return std::count(audits.begin(), audits.end(), event) >= long(count); });
    }
    size_t audited(const std::string& event)
    {
        std::lock_guard guard(lock);
        return static_cast<size_t>(std::count(audits.begin(), audits.end(), event));
    }
    std::string log()
    {
        std::lock_guard guard(lock);
        std::string out;
        for (const auto& line : lines)
            out += line + "\n";
        return out;
    }
};

PhonePrompt prompt(std::optional<std::vector<std::string>> choices = std::nullopt)
{
    return PhonePrompt{"allow", "ostrel-mcp", "Run ls", "ls -la /srv", "run_command", std::string("web-1"),
                       std::string("session 1"), std::move(choices), false};
}

JSONValue answer(const std::string& promptId, const std::string& decision, const std::string& scope)
{
    return JSONValue::obj({{"prompt_id", promptId}, {"decision", decision}, {"scope", scope}, {"note", "ok"}});
}

JSONValue allowOnce(const std::string& promptId)
{
    return answer(promptId, "allow", "once");
}

} // namespace

TEST(PhoneLinkEndToEnd, QuestionsRaceBetweenTwoPhonesAndEndOnce)
{
    Backend backend;
    Computer pc(backend);
    Phone a(backend, "Phone A"), b(backend, "Phone B");
    pc.pair(a);
    pc.pair(b);
    pc.link->start();

    // The first phone to answer wins; the other one is told.
    auto question = pc.link->ask(prompt());
    ASSERT_TRUE(question);
    const JSONValue shown = a.message("prompt");
    EXPECT_EQ(shown.find("id")->stringValue(), question->id());
    EXPECT_EQ(shown.find("title")->stringValue(), "Run ls");
    EXPECT_EQ(shown.find("choices")->text(), R"(["allow","allow_hour","allow_session","deny"])");
    EXPECT_EQ(shown.find("expires_at")->intValue(), PhoneTimes::ms(question->expiresAt()));
    EXPECT_EQ(b.message("prompt").find("id")->stringValue(), question->id());
    a.send("answer", answer(question->id(), "allow", "hour"));
    EXPECT_EQ(question->answer(), (PhoneAnswer{true, AnswerScope::hour, "ok", "Phone A"}));
    EXPECT_EQ(b.message("cancel").find("reason")->stringValue(), "answered_elsewhere");
    b.send("answer", answer(question->id(), "deny", "once"));
    EXPECT_TRUE(pc.waitForLine("ignored an answer to an unknown or finished prompt")) << pc.log();

    // A question offering only yes or no grants no remembered allowance.
    question = pc.link->ask(prompt(PhonePrompt::yesNo));
    b.message("prompt");
    a.message("prompt");
    b.send("answer", answer(question->id(), "allow", "session"));
    EXPECT_EQ(question->answer(), (PhoneAnswer{true, AnswerScope::once, "ok", "Phone B"}));
    EXPECT_EQ(a.message("cancel").find("reason")->stringValue(), "answered_elsewhere");

    // Withdrawn, and run out: every phone gets a cancel with the reason.
    question = pc.link->ask(prompt());
    a.message("prompt");
    b.message("prompt");
    question->withdraw();
    EXPECT_EQ(question->answer(), std::nullopt);
    EXPECT_EQ(a.message("cancel").find("reason")->stringValue(), "withdrawn");
    EXPECT_EQ(b.message("cancel").find("reason")->stringValue(), "withdrawn");

    question = pc.link->ask(prompt());
    a.message("prompt");
    b.message("prompt");
    pc.ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(PhoneLink::promptLife + 1s).count();
    EXPECT_EQ(question->answer(), std::nullopt);
    EXPECT_EQ(a.message("cancel").find("reason")->stringValue(), "expired");
    EXPECT_EQ(b.message("cancel").find("reason")->stringValue(), "expired");
    EXPECT_EQ(pc.lineCount("prompt " + question->id().substr(0, 8) + " expired"), 1u);

    // Stopping ends a question with no answer and sends nothing more.
    question = pc.link->ask(prompt());
    a.message("prompt");
    pc.link->stop();
    EXPECT_EQ(question->answer(), std::nullopt);
    EXPECT_TRUE(a.await("cancel", 1500).find("timeout"));

    EXPECT_EQ(pc.audited("phone.prompt"), 5u);
    EXPECT_EQ(pc.audited("phone.answer"), 2u);
    EXPECT_TRUE(a.problems().empty()) << a.output();
    EXPECT_TRUE(b.problems().empty()) << b.output();
}

TEST(PhoneLinkEndToEnd, TextsPingsAndEveryRowAHostileRelayCouldWrite)
{
    Backend backend;
    Computer pc(backend);
    Phone a(backend, "Phone A");
    const PhonePair pair = pc.pair(a);
    std::vector<PhoneTextMessage> texts;
    std::mutex textLock;
    pc.link->setOnMessage([&](const PhoneTextMessage& message) {
        std::lock_guard guard(textLock);
        texts.push_back(message);
        return PhoneLink::MessageReply{"queued", "Claude Code sees it when it next stops."};
    });
    pc.link->start();

    a.send("message", JSONValue::obj({{"text", "deploy when green"}}));
    const JSONValue status = a.message("message_status");
    EXPECT_EQ(status.find("state")->stringValue(), "queued");
    {
        std::lock_guard guard(textLock);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].text, "deploy when green");
        EXPECT_EQ(texts[0].session, "latest");
        EXPECT_EQ(status.find("message_id")->stringValue(), texts[0].id);
    }
    pc.link->sendStatus(pair.pairId, texts[0].id, "delivered", "");
    EXPECT_EQ(a.message("message_status").find("state")->stringValue(), "delivered");

    a.send("ping");
    EXPECT_EQ(a.message("pong").find("caps")->text(), R"(["ask1"])");

    // The first row of a replayed or twice-used counter is taken (its ping answered), the second
    // dropped.
    struct Case { const char* kind; const char* line; bool answered; };
    const Case cases[] = {
        {"replay", "dropped a replayed or reordered frame", true},
        {"old_counter", "dropped a replayed or reordered frame", true},
        {"copy", "dropped a frame that did not open", false},
        {"wrong_direction", "dropped a frame that did not open", false},
        {"bad_base64", "dropped a frame that is not base64", false},
        {"newer", "a phone sent a newer message version: update Ostrel", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const size_t before = pc.lineCount(c.line);
        a.command(JSONValue::obj({{"cmd", "hostile"}, {"kind", c.kind}}));
        EXPECT_TRUE(pc.waitForLine(c.line, before + 1)) << pc.log();
        if (c.answered)
            a.message("pong");
    }
    // Every row was deleted once handled, and the channel still works.
    a.send("ping");
    a.message("pong");
    EXPECT_EQ(a.rowsLeft(), 0);
    EXPECT_TRUE(a.problems().empty()) << a.output();
}

TEST(PhoneLinkEndToEnd, AnOutageIsReportedOnceAndTheLinkComesBack)
{
    Backend backend;
    Computer pc(backend);
    Phone a(backend, "Phone A");
    pc.pair(a);
    pc.link->start();
    a.send("ping");
    a.message("pong");

    backend.pause();
    EXPECT_TRUE(pc.waitForLine("offline: SupabaseError")) << pc.log();
    backend.resume();
    a.send("ping");
    a.message("pong");
    EXPECT_EQ(pc.lineCount("offline: SupabaseError"), 1u);
    EXPECT_TRUE(pc.waitForAudit("phone.offline", 1)) << pc.log();
    EXPECT_EQ(pc.audited("phone.offline"), 1u);

    // A new outage after the link came back is a new report.
    backend.pause();
    EXPECT_TRUE(pc.waitForLine("offline: SupabaseError", 2)) << pc.log();
    backend.resume();
    EXPECT_TRUE(pc.waitForAudit("phone.offline", 2)) << pc.log();
    EXPECT_EQ(pc.audited("phone.offline"), 2u);
    EXPECT_TRUE(a.problems().empty()) << a.output();
}

TEST(PhoneLinkEndToEnd, PairingAllowedDeniedRunOutAndAnsweredOnlyOnce)
{
    Backend backend;
    Computer pc(backend);
    Phone a(backend, "Phone A");
    pc.link->start();

    // No window, no reading: a request waits unseen. The number comes up once the phone has
    // played its part of the exchange.
    const Uuid first = *PhoneIds::parse(a.request("Phone\u0007 A\n", " Pixel 9 "));
    auto window = pc.link->openPairingWindow();
    const JSONValue shown = a.waitFor("offered");
    const auto offer = pc.waitForOffer(1);
    ASSERT_TRUE(offer) << pc.log();
    EXPECT_EQ(offer->requestId, first);
    EXPECT_EQ(offer->phoneName, "Phone A");
    EXPECT_EQ(offer->phoneInfo, "Pixel 9");
    EXPECT_EQ(offer->sas.size(), 6u);
    EXPECT_EQ(shown.find("sas")->stringValue(), offer->sas) << a.output();

    ASSERT_TRUE(pc.link->allowPairing(first)) << pc.log();
    EXPECT_FALSE(pc.link->allowPairing(first));   // the offer is spent
    const JSONValue answer = a.waitFor("answered");
    EXPECT_EQ(answer.find("status")->stringValue(), "allowed");
    EXPECT_EQ(answer.find("confirm_ok")->boolValue(), true) << a.output();
    const auto pair = pc.registry->find(first);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->peerName, "Phone A");
    EXPECT_EQ(pair->pcDeviceId, ThisComputer);
    EXPECT_TRUE(pair->enabled);
    const auto rows = pc.link->relay().pairs(ThisComputer);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pairId, first);
    EXPECT_EQ(pc.audited("phone.pair"), 1u);

    // The new pair carries a question and its answer.
    auto question = pc.link->ask(prompt());
    ASSERT_TRUE(question);
    EXPECT_EQ(a.message("prompt").find("id")->stringValue(), question->id());
    a.send("answer", allowOnce(question->id()));
    EXPECT_EQ(question->answer(), (PhoneAnswer{true, AnswerScope::once, "ok", "Phone A"}));

    // Refused: the phone reads "denied".
    Phone b(backend, "Phone B");
    const Uuid second = *PhoneIds::parse(b.request("Phone B"));
    b.waitFor("offered");
    ASSERT_TRUE(pc.waitForOffer(2)) << pc.log();
    pc.link->denyPairing(second);
    EXPECT_EQ(b.waitFor("answered").find("status")->stringValue(), "denied");
    EXPECT_TRUE(pc.waitForLine("a pairing was cancelled on the PC"));

    // A phone that pairs in the older way is refused with the sentence for the sheet.
    Phone old(backend, "Old phone");
    old.request("Old phone", "", 300000, true);
    EXPECT_EQ(old.waitFor("answered").find("status")->stringValue(), "denied");
    EXPECT_TRUE(pc.waitForLine("refused a phone that pairs in the older way")) << pc.log();
    {
        std::lock_guard guard(pc.lock);
        EXPECT_EQ(pc.refusals, std::vector<std::string>{PhoneLink::olderPhoneText});
    }
    EXPECT_EQ(pc.offerCount(), 2u);

    // Run out before the person allowed it: nothing is written, and a refusal afterwards
    // finds nothing to answer.
    Phone c(backend, "Phone C");
    const Uuid third = *PhoneIds::parse(c.request("Phone C", "", 60000));
    c.waitFor("offered");
    ASSERT_TRUE(pc.waitForOffer(3)) << pc.log();
    pc.ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(61s).count();
    EXPECT_FALSE(pc.link->allowPairing(third));
    EXPECT_EQ(pc.lineCount("a pairing ran out before it was allowed"), 1u);
    pc.link->denyPairing(third);
    EXPECT_EQ(pc.lineCount("a pairing was cancelled on the PC"), 1u);
    EXPECT_FALSE(pc.registry->find(third));
    EXPECT_EQ(pc.link->relay().pairs(ThisComputer).size(), 1u);

    window->close();
    window->close();
    EXPECT_EQ(pc.link->pairingWindowCount(), 0);
    EXPECT_TRUE(a.problems().empty()) << a.output();
}

// Whoever held the person's session once (another device, a lost phone still signed in)
// plants requests for this computer that would stay the newest for ever and never run out.
// The database dates them itself and ends them within five minutes: a real phone's request
// after them is read, shown and paired, and once their minutes are over they are not read.
TEST(PhoneLinkEndToEnd, RequestsPlantedOnceKeepNoLaterPhoneOut)
{
    Backend backend;
    Computer pc(backend);
    data::SupabaseClient holder(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    holder.signIn(Email, Password);
    JSONValue::Array planted;
    for (int i = 0; i < 16; ++i)
        planted.push_back(JSONValue::obj({{"pc_device_id", PhoneIds::text(ThisComputer)},
                                          {"phone_device_id", PhoneIds::text(Uuid::random())},
                                          {"phone_name", "Planted " + std::to_string(i)},
                                          {"status", i % 2 ? "committed" : "keyed"},
                                          {"pairing_version", 2},
                                          {"created_at", "infinity"},
                                          {"expires_at", "infinity"}}));
    holder.insertOnly("phone_pair_requests", JSONValue(std::move(planted)));
    // Neither date can be moved afterwards either.
    holder.update("phone_pair_requests", "pc_device_id=eq." + PhoneIds::text(ThisComputer),
                  JSONValue::obj({{"created_at", "infinity"}, {"expires_at", "infinity"}}));
    const auto dated = JSONValue::parse(backend.sql(
        "select count(*) filter (where created_at <= now() and expires_at <= now() + interval '5 minutes') as dated, "
        "count(*) as rows from phone_pair_requests"));
    EXPECT_EQ(dated.arrayValue()->front().text(), R"({"dated":16,"rows":16})");

    Phone a(backend, "Phone A");
    pc.link->start();
    auto window = pc.link->openPairingWindow();
    const Uuid real = *PhoneIds::parse(a.request("Phone A"));
    const JSONValue shown = a.waitFor("offered");
    const auto offer = pc.waitForOffer(1);
    ASSERT_TRUE(offer) << pc.log();
    EXPECT_EQ(offer->requestId, real);
    EXPECT_EQ(shown.find("sas")->stringValue(), offer->sas) << a.output();
    ASSERT_TRUE(pc.link->allowPairing(real)) << pc.log();
    EXPECT_EQ(a.waitFor("answered").find("status")->stringValue(), "allowed");
    EXPECT_EQ(pc.offerCount(), 1u);

    // Past their five minutes, none of them is read.
    EXPECT_FALSE(pc.link->relay().pairRequests(ThisComputer).empty());
    pc.ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(5min + 1s).count();
    EXPECT_TRUE(pc.link->relay().pairRequests(ThisComputer).empty());
    EXPECT_TRUE(a.problems().empty()) << a.output();
}

TEST(PhoneLinkEndToEnd, PairingRowsThatChangeOrFailAndPairsThatEnd)
{
    Backend backend;
    Computer pc(backend);
    Phone a(backend, "Phone A");
    pc.link->start();
    auto window = pc.link->openPairingWindow();

    // A request whose commitment does not go in is not shown; once it can go in, the next
    // pass commits, and the number is shown once the phone has given its key.
    backend.sql("create function hold_offer() returns trigger language plpgsql as $$ begin return null; end $$");
    backend.sql("create trigger hold_offer before update on public.phone_pair_requests for each row "
                "execute function hold_offer()");
    const Uuid request = *PhoneIds::parse(a.request("Phone A"));
    EXPECT_TRUE(a.waitFor("offered", 1500).find("timeout"));
    EXPECT_EQ(pc.offerCount(), 0u);
    backend.sql("drop trigger hold_offer on public.phone_pair_requests");
    EXPECT_TRUE(a.waitFor("offered").find("sas")) << a.output();
    ASSERT_TRUE(pc.waitForOffer(1)) << pc.log();

    // The answer fails after the pair was stored: no pair is kept here.
    backend.sql("create function refuse_answer() returns trigger language plpgsql as $$ begin "
                "if new.status = 'allowed' then raise exception 'refused'; end if; return new; end $$");
    backend.sql("create trigger refuse_answer before update on public.phone_pair_requests for each row "
                "execute function refuse_answer()");
    EXPECT_FALSE(pc.link->allowPairing(request));
    EXPECT_FALSE(pc.registry->find(request));
    EXPECT_TRUE(pc.registry->all().empty());
    EXPECT_EQ(pc.link->relay().pairs(ThisComputer).size(), 1u);   // the pair row stays
    backend.sql("drop trigger refuse_answer on public.phone_pair_requests");

    // A pair revoked on the other side is removed at the next round, once, and the answer it
    // sent after that is not taken, though it waits on the relay in the same round. The rounds
    // are run here one by one, so the revocation and the answer meet in one.
    window.reset();
    pc.link->stop();
    pc.link->awaitStopped();
    Phone b(backend, "Phone B");
    pc.pair(b);
    auto question = pc.link->ask(prompt());
    ASSERT_TRUE(question);
    b.message("prompt");
    b.command(JSONValue::obj({{"cmd", "revoke"}}));
    b.send("answer", allowOnce(question->id()));
    pc.link->pollOnce();
    pc.link->pollOnce();
    EXPECT_EQ(pc.lineCount("a phone was removed on the other side"), 1u) << pc.log();
    EXPECT_TRUE(pc.registry->all().empty());
    EXPECT_FALSE(question->isCompleted());
    EXPECT_EQ(b.rowsLeft(), 1);   // never read

    // Unpairing while the backend is away still removes the pair here.
    Phone c(backend, "Phone C");
    const PhonePair third = pc.pair(c);
    backend.pause();
    pc.link->unpair(third.pairId);
    backend.resume();
    EXPECT_FALSE(pc.registry->find(third.pairId));
    EXPECT_EQ(pc.lineCount("unpaired a phone"), 1u);
    EXPECT_EQ(pc.lineCount("a phone was removed on the other side"), 1u);
}
