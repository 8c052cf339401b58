// The AI service over the demo root state's real session and vault.

#include "AssistantFakes.h"

#include "QtApp.h"

#include "Ostrel/App/AppState.h"
#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/ProviderServer.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using ai::ChatMessage;
using core::AiService;

namespace {

using Clock = std::chrono::system_clock;

struct Loopback {
    Loopback()
    {
        ai::URLSessionTransport::Options options;
        options.loopbackHosts = std::vector<std::string>{};
        ai::URLSessionTransport::setTestOptions(options);
    }
    ~Loopback() { ai::URLSessionTransport::setTestOptions(std::nullopt); }
};

struct Demo {
    bool qt = (qtApp(), true);
    std::shared_ptr<AppState> app = AppState::make({"--demo"});
    testsupport::TempDir data{"ostrel-ai-data"};
    std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1'718'445'600);   // 2024-06-15 10:00 UTC
    Loopback loopback;
    std::shared_ptr<AiService> service = make();

    std::shared_ptr<AiService> make(std::shared_ptr<ai::AiClient> client = nullptr)
    {
        if (!client)
            client = std::make_shared<ai::AiClient>(std::make_shared<ai::URLSessionTransport>());
        return AiService::make(*app->session, data.path() / "ai", std::move(client), true,
                               [s = seconds] { return Clock::time_point(std::chrono::seconds(s->load())); });
    }
    vault::VaultData& vaultData() const { return *app->session->vault()->data(); }
};

// Runs `work` on a worker while the main thread keeps its queue running.
template <class F> auto fromWorker(F work) -> decltype(work())
{
    using Result = decltype(work());
    std::optional<Result> result;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            result = work();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }, std::chrono::seconds(30)));
    worker.join();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

ai::ProviderEntryPtr passed(const std::string& id, const std::string& baseUrl, bool phone = true)
{
    auto entry = std::make_shared<ai::ProviderEntry>();
    entry->id = id;
    entry->kind = "openai_compatible";
    entry->label = "Model " + id;
    entry->model = "m-" + id;
    entry->baseUrl = baseUrl;
    entry->tested = ai::TestResult{1, true, true, "Answered", std::nullopt};
    entry->phoneAllowed = phone;
    return entry;
}

std::vector<std::string> events(ai::Channel<ai::AssistantEvent> stream)
{
    std::vector<std::string> out;
    while (auto event = stream.next()) {
        std::string line(ai::typeName(*event));
        if (const auto* error = std::get_if<ai::ErrorEvent>(&*event))
            line += ": " + error->message;
        if (const auto* answer = std::get_if<ai::AnswerEvent>(&*event))
            line += ": " + answer->text;
        out.push_back(line);
    }
    return out;
}

} // namespace

TEST(AiService, SavedConfigurationsAreCopies)
{
    Demo demo;
    EXPECT_TRUE(demo.service->load()->providers.empty());
    ai::ProviderConfig config({passed("a", "http://127.0.0.1:1/v1")}, {"a"}, 5.0);
    demo.service->save(config);
    EXPECT_EQ(demo.vaultData().settings.at("ai_config"), config.toJson());
    EXPECT_FALSE(demo.app->session->vault()->hasPendingChanges());      // saved at once
    auto copy = demo.service->load();
    EXPECT_EQ(copy->toJson(), config.toJson());
    copy->providers.clear();
    EXPECT_EQ(demo.service->load()->providers.size(), 1u);
    EXPECT_EQ(demo.service->loadNow()->toJson(), config.toJson());
    // A second service of the same period reads what the first saved.
    EXPECT_EQ(demo.make()->load()->toJson(), config.toJson());
    const auto mode = std::filesystem::status(demo.data.path() / "ai").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(AiService, ASaveThatFailsLeavesEverythingAsItWas)
{
    Demo demo;
    const ai::ProviderConfig first({passed("a", "http://127.0.0.1:1/v1")}, {}, std::nullopt);
    demo.service->save(first);
    // The vault's folder is read-only, and the save's temporary name is taken (root passes mode
    // checks).
    const auto path = demo.app->session->vault()->path();
    const auto folder = path.parent_path();
    std::filesystem::create_directory(path.string() + ".tmp");
    ::chmod(folder.c_str(), 0500);
    const ai::ProviderConfig second({}, {}, 9.0);
    EXPECT_ANY_THROW(demo.service->save(second));
    ::chmod(folder.c_str(), 0700);
    std::filesystem::remove(path.string() + ".tmp");
    EXPECT_EQ(demo.vaultData().settings.at("ai_config"), first.toJson());
    EXPECT_EQ(demo.service->load()->toJson(), first.toJson());
    // Nothing of the refused configuration is written by the next save either.
    demo.app->session->vault()->save();
    EXPECT_EQ(demo.vaultData().settings.at("ai_config"), first.toJson());

    // Without any vault: an empty configuration, and a save refused.
    core::AppSession locked(demo.app->session->config(), nullptr, demo.data.path() / "store", Bytes(32, 7));
    auto service = AiService::make(locked, demo.data.path() / "ai2", demo.service->client(), true);
    EXPECT_TRUE(service->load()->providers.empty());
    try {
        service->save(first);
        ADD_FAILURE() << "saved without a vault";
    } catch (const AiService::VaultNotOpen& error) {
        EXPECT_STREQ(error.what(), "The vault isn't open.");
    }
    service->record(ai::UsageRecord{});
    EXPECT_EQ(service->spentThisMonth(), 0.0);
    EXPECT_TRUE(service->summary().empty());
    EXPECT_FALSE(service->hasModel(ai::AiSlot::Chat));
}

TEST(AiService, UsageIsTrimmedAndCountedByTheLocalMonth)
{
    const char* saved = std::getenv("TZ");
    setenv("TZ", "America/Los_Angeles", 1);
    tzset();
    Demo demo;
    auto& usage = demo.vaultData().aiUsage;
    usage.clear();
    const auto stamp = [](int64_t unix) { return data::Timestamp(data::Timestamp::Date(std::chrono::seconds(unix))); };
    for (size_t i = 0; i < AiService::maxUsageEntries; ++i)
        usage.push_back(vault::UsageEntry{stamp(1'600'000'000), "old-" + std::to_string(i), "openai", "m", 1, 1, 0, "unpriced"});
    // A record dated last month is stored with the service's clock.
    demo.service->record(ai::UsageRecord{Clock::time_point(std::chrono::seconds(1'600'000'000)), "new", "openai", "gpt", ai::AiSlot::Chat,
                                         10, 5, 1.25, ai::CostSource::Estimated});
    ASSERT_EQ(usage.size(), AiService::maxUsageEntries);
    EXPECT_EQ(usage.front().provider, "old-1");
    EXPECT_EQ(usage.back().provider, "new");
    EXPECT_EQ(usage.back().at, stamp(1'718'445'600));
    EXPECT_EQ(usage.back().source, "estimated");

    usage.clear();
    // 2024-06-01 00:30 in Los Angeles is still May in UTC; 2024-05-31 23:30 local is last month.
    const int64_t juneLocal = 1'717'227'000, mayLocal = 1'717'223'400;
    const auto add = [&](int64_t unix, std::string id, std::string kind, std::string model, double cost, std::string source) {
        usage.push_back(vault::UsageEntry{stamp(unix), std::move(id), std::move(kind), std::move(model), 10, 5, cost, std::move(source)});
    };
    add(juneLocal, "a", "openai", "gpt", 1.25, "estimated");
    add(juneLocal, "b", "openai", "gpt", 0.5, "reported");
    add(juneLocal, "c", "anthropic_subscription", "opus", 0, "subscription");
    add(juneLocal, "d", "openai", "mini", 0, "unpriced");
    add(mayLocal, "a", "openai", "gpt", 3.0, "estimated");
    add(juneLocal, "e", "openai", "gpt", 2.0, "Estimated");
    add(juneLocal, "f", "openai", "gpt", 0.25, "estimated");
    EXPECT_DOUBLE_EQ(demo.service->spentThisMonth(), 2.0);
    EXPECT_DOUBLE_EQ(demo.service->spentThisMonthNow(), 2.0);
    const std::vector<ai::UsageSummaryRow> rows = demo.service->summary();
    const std::vector<ai::UsageSummaryRow> expected = {
        {"", "openai", "gpt", ai::CostSource::Estimated, 1, 10, 5, 2.0},      // "Estimated" keeps a row of its own
        {"", "openai", "gpt", ai::CostSource::Estimated, 2, 20, 10, 1.5},     // two entries, one row, no entry id
        {"", "openai", "gpt", ai::CostSource::Reported, 1, 10, 5, 0.5},
        {"", "anthropic_subscription", "opus", ai::CostSource::Subscription, 1, 10, 5, 0},
        {"", "openai", "mini", ai::CostSource::Unpriced, 1, 10, 5, 0},
    };
    EXPECT_EQ(rows, expected);
    if (saved)
        setenv("TZ", saved, 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(AiService, RequestShapes)
{
    Demo demo;
    std::vector<ChatMessage> history;
    for (int i = 0; i < 25; ++i)
        history.push_back(i % 2 ? ChatMessage::assistant("a" + std::to_string(i)) : ChatMessage::user("q" + std::to_string(i)));
    auto context = ai::AssistantContext::none(std::string("password=hunter2hunter2 on screen"));
    const ai::ContextSource source = [](const ai::CancelToken&) { return std::string("ctx"); };
    const auto tool = ai::AiTools::magicNumber();

    const ai::AssistantRequest plain = AiService::request(history, "why?", context, {tool}, source, ai::AiSlot::Inline);
    ASSERT_EQ(plain.messages.size(), 22u);
    EXPECT_EQ(plain.messages[1].content, "a5");
    EXPECT_EQ(plain.messages.back().content, "why?");
    EXPECT_EQ(plain.messages[0].content.find("hunter2"), std::string::npos);
    EXPECT_NE(plain.messages[0].content.find("Recent terminal output (secrets removed):"), std::string::npos);
    EXPECT_TRUE(plain.noToolsContext);
    EXPECT_EQ(plain.slot, ai::AiSlot::Inline);
    EXPECT_FALSE(AiService::request(history, "q", context, {}, source, ai::AiSlot::Chat).noToolsContext);

    // No organisation, or one that is not managed: no gate.
    EXPECT_FALSE(demo.service->chatRequest(history, "q", context, {}, nullptr, ai::AiSlot::Chat).providerGate);
    auto team = std::make_shared<FakeTeam>();
    team->managed = false;
    demo.service->teamServices = [team] { return std::static_pointer_cast<core::AssistantTeam>(team); };
    EXPECT_FALSE(demo.service->chatRequest(history, "q", context, {}, nullptr, ai::AiSlot::Chat).providerGate);

    // A managed organisation that keeps screen text from AI.
    team->managed = true;
    team->screen = false;
    const ai::AssistantRequest gated = demo.service->chatRequest(history, "q", context, {}, nullptr, ai::AiSlot::Chat);
    EXPECT_NE(gated.messages[0].content.find("- No terminal output has been shared with you for this question."), std::string::npos);
    ASSERT_TRUE(gated.providerGate);
    ai::ProviderEntry entry;
    entry.id = "x";
    gated.providerGate(entry, {});
    team->screen = true;
    demo.service->chatRequest(history, "q", context, {}, nullptr, ai::AiSlot::Chat).providerGate(entry, {});
    ASSERT_EQ(team->gateCalls().size(), 2u);
    EXPECT_FALSE(team->gateCalls()[0].sendsScreen);
    EXPECT_EQ(team->gateCalls()[0].bytes, 0);
    EXPECT_TRUE(team->gateCalls()[1].sendsScreen);
    EXPECT_EQ(team->gateCalls()[1].bytes, static_cast<int64_t>(context.screen->size()));

    // The completion's prompt sees the redacted screen; the gate the unredacted size.
    std::optional<std::string> seen;
    const ai::AssistantRequest completion = demo.service->completeRequest("sys", ai::AiSlot::Inline, context.screen,
                                                                          [&](const std::optional<std::string>& screen) {
                                                                              seen = screen;
                                                                              return "fix: " + screen.value_or("");
                                                                          });
    EXPECT_EQ(seen->find("hunter2"), std::string::npos);
    EXPECT_EQ(completion.messages.size(), 2u);
    EXPECT_EQ(completion.maxRounds, 1);
    EXPECT_FALSE(completion.stream);
    EXPECT_TRUE(completion.tools.empty());
    team->screen = false;
    seen = std::string("unset");
    demo.service->completeRequest("sys", ai::AiSlot::Inline, context.screen, [&](const std::optional<std::string>& screen) {
        seen = screen;
        return std::string("p");
    });
    EXPECT_EQ(seen, std::nullopt);

    std::vector<AiService::PhoneTurn> turns;
    for (int i = 0; i < 25; ++i)
        turns.emplace_back("q" + std::to_string(i), "a" + std::to_string(i));
    const ai::AssistantRequest phone = AiService::phoneRequest(turns, "now?", "p1", nullptr);
    ASSERT_EQ(phone.messages.size(), 42u);
    EXPECT_EQ(phone.messages[0].content, AiService::phoneSystemPrompt);
    EXPECT_EQ(phone.messages[1].content, "q5");
    EXPECT_EQ(phone.messages[2].role, ai::ChatRole::Assistant);
    EXPECT_EQ(phone.onlyProvider, "p1");
    EXPECT_TRUE(phone.noTools);
    EXPECT_TRUE(phone.tools.empty());
    EXPECT_NE(AiService::phoneSystemPrompt.find("through Ostrel on their computer"), std::string::npos);
}

TEST(AiService, AnswersThroughTheRunner)
{
    Demo demo;
    demo.vaultData().aiUsage.clear();
    testsupport::ProviderServer server;
    server.route("/v1/chat/completions",
                 testsupport::ProviderFixture::parse("HTTP 200\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"Use ls.\"}}]}\n\n"
                                                     "data: [DONE]\n\n"));
    server.route("/whole/v1/chat/completions",
                 testsupport::ProviderFixture::json(200, R"({"choices":[{"message":{"content":"done"}}]})"));
    EXPECT_FALSE(demo.service->hasModel(ai::AiSlot::Chat));
    EXPECT_EQ(fromWorker([&] { return demo.service->complete("sys", "p", ai::AiSlot::Chat, {}); }), std::nullopt);
    demo.service->save(ai::ProviderConfig({passed("a", server.url() + "/v1", false), passed("w", server.url() + "/whole/v1")},
                                          {"w"}, std::nullopt));
    EXPECT_TRUE(demo.service->hasModel(ai::AiSlot::Chat));
    const auto seen = fromWorker([&] {
        return events(demo.service->ask({}, "list files", ai::AssistantContext::none(), {}, nullptr, ai::AiSlot::Chat));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"model", "text", "answer: Use ls."}));
    EXPECT_NE(server.requests().at(0).body.find("You are the assistant built into Ostrel"), std::string::npos);
    // The phone asks for an entry that is not offered there.
    const auto refused = fromWorker([&] { return events(demo.service->askFromPhone({}, "hi", "a")); });
    EXPECT_EQ(refused, (std::vector<std::string>{"fallback", "error: No model could answer:\n- Model a: This model isn't offered on the phone."}));
    EXPECT_EQ(fromWorker([&] { return demo.service->complete("sys", "p", ai::AiSlot::Inline, {}); }), "done");
    // Each call that returned was recorded in the vault.
    EXPECT_EQ(demo.vaultData().aiUsage.size(), 2u);
}

TEST(AiService, TheVaultIsReadOnTheMainThread)
{
    Demo demo;
    demo.service->save(ai::ProviderConfig({passed("a", "http://127.0.0.1:1/v1")}, {}, 3.0));
    // A fresh service has nothing cached: a worker's load waits for the main thread.
    auto fresh = demo.make();
    EXPECT_EQ(fromWorker([&] { return fresh->load()->monthlyCapUsd; }), 3.0);
    auto other = demo.make();
    EXPECT_EQ(other->loadNow()->monthlyCapUsd, 3.0);         // on the main thread itself: no wait
    EXPECT_EQ(fromWorker([&] { return other->spentThisMonthNow(); }), 0.0);
    fromWorker([&] {
        fresh->record(ai::UsageRecord{{}, "a", "openai", "m", ai::AiSlot::Chat, 1, 1, 0.5, ai::CostSource::Reported});
        return 0;
    });
    EXPECT_EQ(demo.vaultData().aiUsage.back().provider, "a");
}

TEST(AiService, TheDefaultClientNamesTheSiteToOpenRouter)
{
    Demo demo;
    const auto service = AiService::make(*demo.app->session, demo.data.path() / "ai", nullptr, false);
    EXPECT_EQ(service->client()->options().referer, "https://" + demo.app->session->config().site);
    EXPECT_FALSE(service->plans());
}
