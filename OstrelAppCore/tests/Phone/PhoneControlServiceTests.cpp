// The phone-control service over a settings store in memory and a relay that keeps what it is
// sent: its four settings, which questions may go to the phones, the text queue for Claude
// Code, the pairing question's text and the audit detail's form.

#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Json/JsonConversion.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Phone/PhonePreview.h"
#include "OstrelAppCore/Phone/PhoneTest.h"
#include "OstrelAppCore/Phone/PreviewRelay.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPlatform/Crypto.h"
#include "testsupport/TempHome.h"

#include "PhoneFixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

using namespace ostrel;
using core::PhoneControlService;
using data::JSONValue;
using phonecontrol::PhonePair;
using phonecontrol::PhonePrompt;
using core::testing::MemoryPhoneStore;

namespace {

// Counts the frames sent; every other call is the preview's.
class CountingRelay final : public core::testing::SendOnlyRelay {
public:
    void send(const phonecontrol::Uuid&, phonecontrol::PhoneDirection, uint64_t, const std::string&) override
    {
        {
            std::lock_guard lock(m_lock);
            ++m_sent;
        }
        m_changed.notify_all();
    }
    std::vector<phonecontrol::RelayMessage> receive(const phonecontrol::Uuid& a, phonecontrol::PhoneDirection b, int64_t c) override
    {
        return m_preview.receive(a, b, c);
    }

    bool waitForSent(int count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_sent >= count; });
    }
    int sent()
    {
        std::lock_guard lock(m_lock);
        return m_sent;
    }

private:
    core::PreviewRelay m_preview;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_sent = 0;
};

struct Service {
    std::shared_ptr<MemoryPhoneStore> store = std::make_shared<MemoryPhoneStore>();
    std::shared_ptr<CountingRelay> relay = std::make_shared<CountingRelay>();
    testsupport::TempDir logs;
    std::shared_ptr<PhoneControlService> service =
        PhoneControlService::make(core::testing::phoneServiceOptions(store, relay, logs.path()));

    ~Service()
    {
        service->stop();
        service->link().awaitStopped();
        service->link().settle();
    }
    PhonePair pair(const std::string& name)
    {
        phonecontrol::SystemPhoneRandom random;
        const auto mine = phonecontrol::PhoneCrypto::newKeyPair(random);
        const auto theirs = phonecontrol::PhoneCrypto::newKeyPair(random);
        PhonePair pair;
        pair.pairId = data::Guid::random();
        pair.peerName = name;
        pair.peerPublic = platform::Crypto::base64(theirs.publicKey);
        pair.myPrivate = platform::Crypto::base64(mine.privateKey);
        pair.myPublic = platform::Crypto::base64(mine.publicKey);
        service->link().pairs().add(pair);
        return pair;
    }
};

phonecontrol::PhoneTextMessage text(const PhonePair& pair, const std::string& body)
{
    return {pair.pairId, pair.peerName, "m-" + body, body, "latest"};
}

} // namespace

TEST(PhoneControlService, SettingsReadAsTheirRulesSay)
{
    Service s;
    auto& service = *s.service;
    EXPECT_FALSE(service.on());
    s.store->values = {{"phone.enabled", "On"}, {"phone.claude", "on"}};
    EXPECT_FALSE(service.on());
    EXPECT_FALSE(service.claudeHook());
    s.store->values["phone.enabled"] = "on";
    EXPECT_TRUE(service.claudeHook());
    EXPECT_TRUE(service.asksForTools());
    s.store->values["phone.mcp"] = "off";
    EXPECT_FALSE(service.asksForTools());

    const std::pair<const char*, int> waits[] = {{"300", 300}, {"301", 60}, {"10", 10}, {"9", 60},
                                                 {"+30", 30},  {" 30", 60}, {"", 60},  {"-20", 60}};
    for (const auto& [stored, seconds] : waits) {
        s.store->values["phone.claude_wait"] = stored;
        EXPECT_EQ(service.claudeWaitSeconds(), seconds) << stored;
    }
    EXPECT_TRUE(service.setClaudeWait(300));
    EXPECT_EQ(s.store->values["phone.claude_wait"], "300");
    EXPECT_FALSE(service.setClaudeWait(301));
    EXPECT_EQ(s.store->values["phone.claude_wait"], "300");

    service.setAsksForTools(true);
    EXPECT_EQ(s.store->values.count("phone.mcp"), 0u);
    service.setAsksForTools(false);
    EXPECT_EQ(s.store->values["phone.mcp"], "off");
    service.setClaudeHook(false);
    EXPECT_EQ(s.store->values.count("phone.claude"), 0u);
    service.setOn(false);
    EXPECT_EQ(s.store->values.count("phone.enabled"), 0u);
    EXPECT_FALSE(service.link().isRunning());
    service.setOn(true);
    EXPECT_EQ(s.store->values["phone.enabled"], "on");
    EXPECT_TRUE(service.link().isRunning());
}

TEST(PhoneControlService, QuestionsGoToThePhonesOnlyAsTheSettingsAllow)
{
    Service s;
    auto& service = *s.service;
    s.pair("Phone 1");
    PhonePrompt claude{"claude", std::string(PhonePrompt::sourceClaude), "Run", "ls", std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, false};
    PhonePrompt tool = claude;
    tool.source = std::string(PhonePrompt::sourceMcp);

    EXPECT_FALSE(service.ask(tool));   // off
    s.store->values = {{"phone.enabled", "on"}, {"phone.mcp", "off"}, {"phone.claude", "on"}};
    EXPECT_FALSE(service.ask(tool));
    const auto question = service.ask(claude);
    ASSERT_TRUE(question);
    EXPECT_TRUE(s.relay->waitForSent(1));
    question->withdraw();
    s.store->values.erase("phone.mcp");
    EXPECT_TRUE(service.ask(tool));

    EXPECT_EQ(service.footnote(), "Also sent to your phone (Phone 1). Answer there or here.");
    s.pair("Phone 2");
    EXPECT_EQ(service.footnote(), "Also sent to your phones. Answer on any of them or here.");

    // Once stopped the service sends nothing more, even when switched on again.
    service.stop();
    EXPECT_FALSE(service.ask(tool));
    service.setOn(true);
    EXPECT_EQ(s.store->values["phone.enabled"], "on");
}

TEST(PhoneControlService, TextsForClaudeCodeQueueUpToTwentyAndTheirPhonesHearOfDelivery)
{
    Service s;
    auto& service = *s.service;
    const PhonePair pair = s.pair("Phone 1");
    EXPECT_EQ(service.take(text(pair, "early")).state, "unsupported");   // the hook is off
    s.store->values = {{"phone.enabled", "on"}, {"phone.claude", "on"}};

    EXPECT_EQ(service.take(text(pair, "from the phone")).state, "queued");
    service.queueForClaude("typed here");
    for (int i = 2; i < 20; ++i)
        EXPECT_EQ(service.take(text(pair, std::to_string(i))).state, "queued");
    const auto full = service.take(text(pair, "one too many"));
    EXPECT_EQ(full.state, "unsupported");
    EXPECT_EQ(full.detail, "Too many messages are waiting for Claude Code.");
    service.queueForClaude("dropped");
    EXPECT_EQ(service.queuedForClaude(), 20u);

    const auto texts = service.takeForClaude();
    ASSERT_EQ(texts.size(), 20u);
    EXPECT_EQ(texts[0], "from the phone");
    EXPECT_EQ(texts[1], "typed here");
    // Nineteen came from the phone: nineteen "delivered" statuses, none for the text typed here.
    EXPECT_TRUE(s.relay->waitForSent(19));
    service.link().settle();
    EXPECT_EQ(service.queuedForClaude(), 0u);
    EXPECT_EQ(service.take(text(pair, "again")).state, "queued");
    EXPECT_TRUE(service.takeForClaude().size() == 1);
    EXPECT_TRUE(s.relay->waitForSent(20));
}

TEST(PhoneControlService, ThePairingQuestionAndTheAuditDetail)
{
    phonecontrol::PairingOffer offer{data::Guid::random(), data::Guid::random(), "Pixel", " \t ", "0042", {}};
    EXPECT_EQ(PhoneControlService::pairingText(offer).message,
              "Phone Pixel wants to control this computer.\n\nDoes it show this number: 0042?\n\nAllow only if the "
              "number matches and the phone is yours. It will be able to answer the questions AI tools ask here.");
    offer.phoneInfo = " work";
    EXPECT_EQ(PhoneControlService::pairingText(offer).message.substr(0, 18), "Phone Pixel ( work");
    EXPECT_EQ(PhoneControlService::pairingText(offer).title, "Pair a phone?");

    const JSONValue detail = JSONValue::obj({{"ok", true}, {"count", 3}, {"name", "Pixel"}, {"when", 1.5}});
    EXPECT_EQ(PhoneControlService::json(*detail.objectValue()).text(),
              R"({"count":3,"name":"Pixel","ok":true,"when":"1.5"})");
}

TEST(PhoneTest, TheCommandLineAndTheAnswerLine)
{
    using core::PhoneTest::Request;
    struct Case {
        std::vector<std::string> arguments;
        std::optional<Request> parsed;
    };
    const Request defaults{"Test question from Ostrel", "This is a test. Answer it any way you like: nothing happens.",
                           "allow"};
    const Case cases[] = {
        {{"ostrel"}, std::nullopt},
        {{"ostrel", "--phone-test-prompt"}, defaults},
        {{"ostrel", "--phone-test-prompt", "--kind", "delete", "T", "--loud", "B", "extra"}, Request{"T", "B", "delete"}},
        {{"ostrel", "--phone-test-prompt", "T", "--kind"}, Request{"T", defaults.body, "allow"}},
        {{"ostrel", "T", "--phone-test-prompt"}, defaults},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::PhoneTest::parse(c.arguments), c.parsed);

    using phonecontrol::AnswerScope;
    using phonecontrol::PhoneAnswer;
    EXPECT_EQ(core::PhoneTest::describe(PhoneAnswer{true, AnswerScope::hour, std::nullopt, "Phone 1"}),
              "Phone 1: Allow for an hour");
    EXPECT_EQ(core::PhoneTest::describe(PhoneAnswer{false, AnswerScope::once, "later", ""}),
              "No phone (the question ran out): Deny, with a note: later");
    EXPECT_EQ(core::PhoneTest::describe(std::nullopt),
              "No answer came from a phone (it could not be sent, or Ostrel was signed out).");
}

TEST(PhoneTest, TheApplicationSideSendsWaitsOnceAndSaysWhyNot)
{
    const auto args = [](std::initializer_list<std::pair<std::string, std::optional<JSONValue>>> members) {
        return *JSONValue::obj(members).objectValue();
    };
    const auto wait = std::chrono::milliseconds(50);
    EXPECT_EQ(core::PhoneTest::handle(nullptr, args({}), wait).text,
              "Phone control isn't running (sign in and open the vault first).");
    Service s;
    auto& service = *s.service;
    EXPECT_EQ(core::PhoneTest::handle(&service, args({}), wait).text,
              "Phone control is off. Switch it on in Settings, PHONE CONTROL.");
    s.store->values["phone.enabled"] = "on";
    EXPECT_EQ(core::PhoneTest::handle(&service, args({}), wait).text, "No phone is paired.");
    s.pair("Phone 1");
    const auto sent = core::PhoneTest::handle(&service, args({{"title", "Hello"}, {"kind", "delete"}}), wait);
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_TRUE(s.relay->waitForSent(1));
    const auto answered = core::PhoneTest::handle(&service, args({{"wait", sent.text}}), wait);
    EXPECT_EQ(answered, (core::ControlBridge::Reply{true, core::PhoneTest::describe(std::nullopt)}));
    EXPECT_EQ(core::PhoneTest::handle(&service, args({{"wait", sent.text}}), wait).text, "No test question has that id.");
    const auto lines = service.log().lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 1].find("test prompt " + sent.text.substr(0, 8) + " had no answer"), std::string::npos);
}

TEST(PhonePreview, TwoMadeUpPhonesEachTime)
{
    Service s;
    const auto now = phonecontrol::PhoneClock::now();
    core::PhonePreview::seed(*s.service, now);
    EXPECT_EQ(s.store->values["phone.enabled"], "on");
    EXPECT_FALSE(s.service->link().isRunning());
    auto pairs = s.service->link().pairs().all();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_TRUE(pairs[0].askAllowed);
    EXPECT_FALSE(pairs[1].askAllowed);
    EXPECT_EQ(pairs[0].created, phonecontrol::PairRegistry::iso(now - std::chrono::hours(72)));
    EXPECT_EQ(pairs[1].lastSeen, phonecontrol::PairRegistry::iso(now - std::chrono::minutes(84)));
    EXPECT_NO_THROW(pairs[0].keys());   // the keys are real ones
    core::PhonePreview::seed(*s.service, now);
    pairs = s.service->link().pairs().all();
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_NE(pairs[0].pairId, pairs[2].pairId);
}

TEST(PhoneTest, TheCommandLineAsksTheApplicationOverItsSocket)
{
    Service s;
    testsupport::TempDir folder;
    const std::string socket = (folder / "control.sock").string();
    const auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "ostrel");
        std::vector<std::string> lines;
        const int status = core::PhoneTest::run(arguments, [&](const std::string& line) { lines.push_back(line); },
                                                socket, 10);
        return std::make_pair(status, lines);
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(run({}), std::make_pair(2, Lines{}));
    EXPECT_EQ(run({"--phone-test-prompt", "--kind", "other"}), std::make_pair(2, Lines{"--kind is allow, delete or claude."}));
    EXPECT_EQ(run({"--phone-test-prompt"}), std::make_pair(1, Lines{"Ostrel isn't running or is locked."}));

    // The application's side of the socket, as the control feature serves it.
    const auto server = core::ControlBridge::serve(
        socket, std::nullopt,
        [&](const std::string& name, const ai::JSONObject& args, const platform::CancelToken&) {
            if (name != core::PhoneTest::envelope)
                return core::ControlBridge::Reply::fail("Ostrel doesn't know that request.");
            return core::PhoneTest::handle(s.service.get(), core::JsonConversion::toData(args),
                                           std::chrono::milliseconds(100));
        },
        [](const std::string&, const ai::JSONObject&, const platform::CancelToken&) {
            return core::ControlBridge::Reply::fail("no tools here");
        });
    EXPECT_EQ(run({"--phone-test-prompt"}),
              std::make_pair(1, Lines{"Phone control is off. Switch it on in Settings, PHONE CONTROL."}));
    s.store->values["phone.enabled"] = "on";
    s.pair("Phone 1");
    EXPECT_EQ(run({"--phone-test-prompt", "--kind", "delete", "Title", "Body"}),
              std::make_pair(0, Lines{"Sent. Waiting for an answer (up to 5 minutes)...",
                                      core::PhoneTest::describe(std::nullopt)}));
    EXPECT_TRUE(s.relay->waitForSent(1));
}
