// The assistant as a phone reaches it: the models offered, the answer stream made from scripted
// assistant events, the monthly cap over the demo's real AI service and vault, and the consent
// path to the broker.

#include "QtApp.h"

#include "Ostrel/App/AppState.h"
#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/Phone/PhoneAskBackend.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Phone/PreviewRelay.h"
#include "OstrelAI/Providers/ProviderEntries.h"
#include "OstrelPhoneControl/PhoneCrypto.h"

#include "OstrelAppCore/tests/PhoneFixtures.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <map>

using namespace ostrel;
using core::PhoneAskBackend;
using phonecontrol::AskFailed;

namespace {

ai::ProviderEntryPtr entry(const std::string& id, const std::string& kind, bool phone = true, bool usable = true)
{
    auto made = std::make_shared<ai::ProviderEntry>();
    made->id = id;
    made->kind = kind;
    made->label = "Model " + id;
    made->model = "m-" + id;
    made->baseUrl = "http://127.0.0.1:1/v1";
    made->tested = ai::TestResult{1, usable, usable, "Answered", std::nullopt};
    made->phoneAllowed = phone;
    return made;
}

struct Streamed {
    std::vector<std::string> pieces;
    std::optional<std::string> failure;   // "AskFailed(reason: detail)", or the error's text
};

Streamed drain(platform::Channel<std::string> stream, const platform::CancelToken& cancel = {})
{
    Streamed out;
    try {
        while (auto piece = stream.next(cancel))
            out.pieces.push_back(*piece);
    } catch (const AskFailed& failed) {
        out.failure = "AskFailed(" + failed.reason + ": " + failed.detail + ")";
    } catch (const std::exception& error) {
        out.failure = error.what();
    }
    return out;
}

platform::Channel<ai::AssistantEvent> scripted(std::vector<ai::AssistantEvent> events,
                                               std::optional<std::string> failWith = std::nullopt)
{
    auto [sender, channel] = platform::Channel<ai::AssistantEvent>::open();
    for (auto& event : events)
        sender.send(std::move(event));
    if (failWith)
        sender.fail(std::make_exception_ptr(std::runtime_error(*failWith)));
    else
        sender.finish();
    return std::move(channel);
}

ai::AnswerEvent final(std::string text)
{
    return ai::AnswerEvent{std::move(text), {}};
}

} // namespace

TEST(PhoneAskBackend, ModelsAreTheFirstTwelveMarkedChatCandidatesWithTheirKinds)
{
    std::vector<ai::ProviderEntryPtr> entries = {entry("off", "deepseek", false), entry("untested", "deepseek", true, false),
                                                 entry("plan", "anthropic_subscription"), entry("local", "openai_compatible"),
                                                 entry("api", "deepseek")};
    for (int i = 0; i < 10; ++i)
        entries.push_back(entry("more" + std::to_string(i), "deepseek"));
    const auto models = PhoneAskBackend::models(ai::ProviderConfig(entries, {}, std::nullopt));
    ASSERT_EQ(models.size(), 12u);
    EXPECT_EQ(models[0], (phonecontrol::AskModel{"plan", "Model plan", "plan", "answers without tools"}));
    EXPECT_EQ(models[1].kind, "local");
    EXPECT_EQ(models[2].kind, "api");
    EXPECT_EQ(models.back().id, "more8") << "the thirteenth marked candidate is left out";

    auto unlabelled = entry("bare", "deepseek");
    unlabelled->label.clear();
    const auto bare = PhoneAskBackend::models(ai::ProviderConfig({unlabelled}, {}, std::nullopt));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].label, ai::ProviderEntries::label(*unlabelled));
    EXPECT_FALSE(bare[0].label.empty());
    EXPECT_TRUE(PhoneAskBackend::models(ai::ProviderConfig({entry("x", "deepseek", false)}, {}, std::nullopt)).empty());
}

TEST(PhoneAskBackend, TheAnswerReconcilesDeltasWithTheFinalAnswer)
{
    using Events = std::vector<ai::AssistantEvent>;
    struct Case {
        std::string name;
        Events events;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"deltas make the answer", {ai::TextEvent{"Hel"}, ai::TextEvent{"lo"}, final("Hello")}, {"Hel", "lo"}},
        {"deltas begin the answer", {ai::TextEvent{"Hel"}, final("Hello world")}, {"Hel", "lo world"}},
        {"no deltas", {ai::ModelEvent{"a", "A", "m"}, final("Whole")}, {"Whole"}},
        {"an empty answer", {final("")}, {""}},
        {"deltas that are not the answer's start", {ai::TextEvent{"abc"}, final("xyz")}, {"abc"}},
        {"nothing is read after the final answer", {final("one"), ai::TextEvent{"late"}}, {"one"}},
        {"other events are ignored",
         {ai::ToolEvent{"t", "T", {}}, ai::TextEvent{"a"}, ai::FallbackEvent{"B", "down", ai::AiErrorKind::Unavailable},
          final("ab")},
         {"a", "b"}},
        {"no final answer", {ai::TextEvent{"partial"}}, {"partial"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = drain(PhoneAskBackend::answer(scripted(c.events)));
        EXPECT_EQ(got.pieces, c.pieces);
        EXPECT_FALSE(got.failure) << *got.failure;
    }
}

TEST(PhoneAskBackend, ErrorsEndTheAnswerAndLettingGoStopsTheAssistant)
{
    const auto twoNotes = drain(PhoneAskBackend::answer(
        scripted({ai::TextEvent{"so far"}, ai::ErrorEvent{"No model could answer.", {"first note", "second note"}}})));
    EXPECT_EQ(twoNotes.pieces, std::vector<std::string>{"so far"});
    EXPECT_EQ(twoNotes.failure, "AskFailed(error: second note)");

    const std::string longMessage = std::string(199, 'x') + "\u00E9" + std::string(50, 'y');   // 250 characters
    const auto cut = drain(PhoneAskBackend::answer(scripted({ai::ErrorEvent{longMessage, {}}})));
    EXPECT_EQ(cut.failure, "AskFailed(error: " + std::string(199, 'x') + "\u00E9)");

    const auto thrown = drain(PhoneAskBackend::answer(scripted({ai::TextEvent{"a"}}, "the stream broke")));
    EXPECT_EQ(thrown.pieces, std::vector<std::string>{"a"});
    EXPECT_EQ(thrown.failure, "the stream broke");

    // A cancelled reader ends with the cancellation; letting go ends the assistant's run.
    auto [sender, events] = platform::Channel<ai::AssistantEvent>::open();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    sender.onTermination([stopped] { *stopped = true; });
    sender.send(ai::TextEvent{"first"});
    auto answer = PhoneAskBackend::answer(std::move(events));
    platform::CancelSource cancel;
    EXPECT_EQ(answer.next(cancel.token()), "first");
    cancel.cancel();
    EXPECT_THROW(answer.next(cancel.token()), CancelledError);
    answer.close();
    EXPECT_TRUE(*stopped);
}

namespace {

struct Demo {
    bool qt = (app::test::qtApp(), true);
    std::shared_ptr<app::AppState> app = app::AppState::make({"--demo"});
    testsupport::TempDir data{"ostrel-ai-data"};
    std::shared_ptr<core::AiService> service = core::AiService::make(*app->session, data.path() / "ai", nullptr, true);
    std::shared_ptr<PhoneAskBackend> backend = PhoneAskBackend::make(service);

    void spend(double dollars)
    {
        service->record(ai::UsageRecord{{}, "api", "deepseek", "m", ai::AiSlot::Chat, 1, 1, dollars, ai::CostSource::Reported});
    }
};

} // namespace

TEST(PhoneAskBackend, TheMonthlyCapRefusesOnlyModelsThatCountAgainstIt)
{
    Demo demo;
    demo.app->session->vault()->data()->aiUsage.clear();
    const auto entries = std::vector<ai::ProviderEntryPtr>{entry("api", "deepseek"), entry("plan", "anthropic_subscription"),
                                                           entry("local", "openai_compatible")};
    const auto refusal = [&](const std::string& id) { return demo.backend->refuse({id, "", "", std::nullopt}); };
    const phonecontrol::AskRefusal limit{"limit", "This month's spending cap for paid models is reached on this Mac."};

    demo.service->save(ai::ProviderConfig(entries, {}, 2.0));
    demo.spend(1.5);
    EXPECT_EQ(refusal("api"), std::nullopt) << "below the cap";
    demo.spend(0.5);
    EXPECT_EQ(refusal("api"), limit) << "spending equal to the cap";
    EXPECT_EQ(refusal("plan"), std::nullopt);
    EXPECT_EQ(refusal("local"), std::nullopt);
    EXPECT_EQ(refusal("gone"), std::nullopt);
    demo.service->save(ai::ProviderConfig(entries, {}, std::nullopt));
    EXPECT_EQ(refusal("api"), std::nullopt) << "no cap set";
}

TEST(PhoneAskBackend, ConsentIsAskedOnTheMainHopAndAnsweredToTheBroker)
{
    Demo demo;
    testsupport::TempDir logs{"ostrel-phone-log"};
    const auto service = core::PhoneControlService::make(core::testing::phoneServiceOptions(
        std::make_shared<core::testing::MemoryPhoneStore>(), std::make_shared<core::PreviewRelay>(), logs.path()));

    std::vector<std::function<void()>> hops;
    const auto backend = PhoneAskBackend::make(demo.service, [&](std::function<void()> work) { hops.push_back(std::move(work)); });
    const auto broker = service->enableAsks(backend);
    backend->broker = broker;
    phonecontrol::PhonePair pair;
    pair.pairId = phonecontrol::Uuid::random();
    pair.peerName = "Ann's phone";
    pair.askAllowed = true;
    service->link().pairs().add(pair);
    // The phone asks while unconfirmed: the broker puts its question to the backend.
    const auto ask = [&] {
        phonecontrol::Inbound message;
        message.type = "ask";
        message.id = "ask-" + std::to_string(hops.size());
        message.body = *data::JSONValue::obj({{"chat_id", "c1"}, {"text", "Hello?"}, {"model", "auto"}}).objectValue();
        broker->handle(pair, message);
    };

    // No consent function: refused at once on the hop, nothing shown, the flag unchanged.
    ask();
    ASSERT_EQ(hops.size(), 1u);
    hops[0]();
    EXPECT_NE(service->log().lines().back().find("ask confirmation denied"), std::string::npos);
    EXPECT_FALSE(service->link().pairs().find(pair.pairId)->askConfirmed);

    std::vector<std::string> asked;
    core::PhoneAskBackend::Reply later;
    backend->confirm = [&](const phonecontrol::PhonePair& who, const platform::CancelToken&, PhoneAskBackend::Reply reply) {
        asked.push_back(who.peerName);
        later = std::move(reply);
    };
    ask();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_TRUE(asked.empty()) << "asked only on the hop";
    hops[1]();
    EXPECT_EQ(asked, std::vector<std::string>{"Ann's phone"});
    later(true);
    EXPECT_TRUE(service->link().pairs().find(pair.pairId)->askConfirmed);

    // The broker gone when the person answers: the answer is dropped.
    backend->requestConfirmation(pair, {});
    hops[2]();
    backend->broker.reset();
    later(false);
    EXPECT_TRUE(service->link().pairs().find(pair.pairId)->askConfirmed);

    const auto text = PhoneAskBackend::confirmationText(pair);
    EXPECT_EQ(text.title, "Let your phone use this computer's assistant?");
    EXPECT_EQ(text.message,
              "Ann's phone wants to use this computer's assistant. Its questions and answers stay between your devices. "
              "Allow?\n\nIt answers with the models you allow for your phone in Your models, without tools: it can't see "
              "or run anything on this computer.");
    // The refusals the phone's asks got are sent, and logged, before the log's folder goes.
    service->link().settle();
    service->stop();
}
