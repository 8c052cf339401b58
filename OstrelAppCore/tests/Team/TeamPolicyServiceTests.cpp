// The policy service over a scripted backend and a real local store: the cache it starts
// from, refresh by status and its failure sentences, the offline grace, the hourly count,
// shared rights and the refusal sentences.

#include "OstrelAppCore/Team/TeamPolicyService.h"

#include "OstrelPlatform/Crypto.h"

#include "TeamFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;

namespace {

const Guid User = *Guid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Guid Org = *Guid::parse("bbbbbbbb-0000-4000-8000-000000000002");

JSONValue document(const std::string& members = "", const std::string& etag = "e1")
{
    return JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description() + "\",\"etag\":\"" + etag + "\""
                            + members + "}");
}

struct Fixture {
    TeamHome home;
    ManualClock clock;
    std::shared_ptr<ScriptedTeamApi> api = std::make_shared<ScriptedTeamApi>();
    JSONValue answer = document();
    bool hint = false;

    Fixture()
    {
        api->onPolicyGet = [this](const Guid&, const std::optional<std::string>&) { return answer; };
    }
    std::unique_ptr<TeamPolicyService> service()
    {
        return std::make_unique<TeamPolicyService>(api, home.store, User, Org, clock.clock(), [this] { return hint; });
    }
    std::optional<std::string> cache() { return home.store.loadBlob(TeamPolicyService::cacheBlobName(User, Org)); }
};

} // namespace

TEST(TeamPolicyService, WithoutPolicyOrNetworkItAllowsUnlessHinted)
{
    Fixture f;
    f.api->onPolicyGet = [](const Guid&, const std::optional<std::string>&) -> JSONValue { throw offlineError(); };
    auto service = f.service();
    int told = 0;
    service->addListener([&] { ++told; });
    EXPECT_FALSE(service->refresh());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(service->state(), TeamState::Unknown);
    EXPECT_EQ(service->lastError(), "Couldn't reach the server. The last policy keeps applying.");
    EXPECT_EQ(service->decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Allow, TeamReason::Unmanaged}));
    EXPECT_FALSE(service->isManaged());
    // Hinted, the member is managed until an answer says otherwise: the gate asks, and denies.
    f.hint = true;
    EXPECT_EQ(service->decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Deny, TeamReason::Offline}));
    EXPECT_TRUE(service->isManaged());
    EXPECT_EQ(service->pollSeconds(), 300);
    EXPECT_EQ(service->ai(), AiPolicy::builtIn());
    EXPECT_TRUE(service->canUseShared("client", Guid::random(), "edit"));
    EXPECT_EQ(service->hoursSinceFetch(), std::nullopt);
    // The first answer understood decides, and the hint has no more say.
    f.api->onPolicyGet = [](const Guid&, const std::optional<std::string>&) { return JSONValue::parse(R"({"status":"none"})"); };
    ASSERT_TRUE(service->refresh());
    EXPECT_FALSE(service->isManaged());
    EXPECT_EQ(service->decide(std::nullopt, "codex", "ls").reason, TeamReason::Unmanaged);
}

TEST(TeamPolicyService, FailuresKeepThePolicyAndNameTheirCause)
{
    struct Case { const char* name; std::function<JSONValue()> answer; std::string sentence; };
    const Case cases[] = {
        {"offline", []() -> JSONValue { throw offlineError(); },
         "Couldn't reach the server. The last policy keeps applying."},
        {"server trouble", []() -> JSONValue { throw refusal("busy", 503); },
         "Couldn't reach the server. The last policy keeps applying."},
        {"signed out", []() -> JSONValue { throw refusal("not_signed_in", 401); }, "You are signed out of Ostrel's server."},
        {"refused", []() -> JSONValue { throw refusal("permission denied", 403); },
         "The server refused the request (permission denied)."},
        {"another failure", []() -> JSONValue { throw std::runtime_error("disk"); }, "The policy couldn't be refreshed."},
        {"not an object", [] { return JSONValue::parse("[1]"); }, "The server's answer wasn't understood."},
        {"no status", [] { return JSONValue::parse("{\"etag\":\"x\"}"); }, "The server's answer wasn't understood."},
        {"status not text", [] { return JSONValue::parse("{\"status\":1}"); }, "The server's answer wasn't understood."},
        {"ok without an org", [] { return JSONValue::parse("{\"status\":\"ok\"}"); },
         "The server's answer wasn't understood."},
        {"unknown status", [] { return JSONValue::parse("{\"status\":\"maybe\"}"); },
         "The server's answer wasn't understood."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto service = f.service();
        ASSERT_TRUE(service->refresh());
        const auto fetched = service->lastFetched();
        f.clock.advance(60);
        f.api->onPolicyGet = [&](const Guid&, const std::optional<std::string>&) { return c.answer(); };
        EXPECT_FALSE(service->refresh());
        EXPECT_EQ(service->lastError(), c.sentence);
        EXPECT_EQ(service->state(), TeamState::Active);
        EXPECT_EQ(service->etag(), "e1");
        // Only an understood answer moves the fetch time.
        EXPECT_EQ(service->lastFetched(), fetched);
        // The next good answer clears the sentence.
        f.api->onPolicyGet = [&](const Guid&, const std::optional<std::string>&) { return f.answer; };
        EXPECT_TRUE(service->refresh());
        EXPECT_EQ(service->lastError(), std::nullopt);
    }
}

TEST(TeamPolicyService, AnAppliedPolicyIsCachedAndAnnouncedOncePerVersion)
{
    Fixture f;
    f.answer = document(R"(,"pollSeconds":120,"ai":{"version":4},"groups":[{"id":"cccccccc-0000-4000-8000-000000000003"}])");
    auto service = f.service();
    std::vector<std::pair<int64_t, std::string>> applied;
    // The callback reads the service: it is called outside the lock, so this cannot hang.
    service->setOnPolicyApplied([&](int64_t version, const std::string& etag) {
        applied.emplace_back(version, etag);
        EXPECT_EQ(service->state(), TeamState::Active);
    });
    int told = 0;
    service->addListener([&] {
        ++told;
        EXPECT_TRUE(service->isManaged());
    });
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(applied, (std::vector<std::pair<int64_t, std::string>>{{4, "e1"}}));
    EXPECT_EQ(service->pollSeconds(), 120);
    EXPECT_EQ(service->groupIds(), std::vector<Guid>{*Guid::parse("cccccccc-0000-4000-8000-000000000003")});
    EXPECT_EQ(service->lastFetched(), f.clock.now());

    // The next fetch sends the etag back; the same version is not announced again.
    f.answer = document(R"(,"ai":{"version":4})", "e2");
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(f.api->calls().back(), "policyGet " + Org.description() + " e1");
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_EQ(service->etag(), "e2");

    // The cache holds the answer as received, with the fetch time and the applied version.
    const auto blob = f.cache();
    ASSERT_TRUE(blob);
    const JSONValue cached = JSONValue::parse(*blob);
    EXPECT_EQ(cached.find("state")->stringValue(), "active");
    EXPECT_EQ(cached.find("appliedVersion")->intValue(), 4);
    EXPECT_EQ(cached.find("fetchedAt")->stringValue(), stampOf(f.clock.now()).roundTripText());
    EXPECT_EQ(*cached.find("policy"), f.answer);

    // A new service starts from the cache, managed before any fetch, and a new version is
    // announced once.
    auto restarted = f.service();
    EXPECT_EQ(restarted->state(), TeamState::Active);
    EXPECT_EQ(restarted->etag(), "e2");
    EXPECT_EQ(restarted->lastFetched(), f.clock.now());
    std::vector<int64_t> versions;
    restarted->setOnPolicyApplied([&](int64_t version, const std::string&) { versions.push_back(version); });
    f.answer = document(R"(,"ai":{"version":4})", "e3");
    restarted->refresh();
    f.answer = document(R"(,"ai":{"version":5})", "e4");
    restarted->refresh();
    EXPECT_EQ(versions, std::vector<int64_t>{5});
}

TEST(TeamPolicyService, UnchangedSuspendedAndNotMemberAnswers)
{
    Fixture f;
    f.answer = JSONValue::parse(R"({"status":"unchanged"})");
    auto service = f.service();
    // Unchanged from what? No etag was sent: the answer says nothing.
    EXPECT_FALSE(service->refresh());
    EXPECT_EQ(service->lastError(), "The server's answer wasn't understood.");
    EXPECT_EQ(service->state(), TeamState::Unknown);
    EXPECT_EQ(service->lastFetched(), std::nullopt);
    EXPECT_EQ(f.cache(), std::nullopt);

    f.answer = document();
    ASSERT_TRUE(service->refresh());
    f.clock.advance(30);
    f.answer = JSONValue::parse(R"({"status":"unchanged"})");
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(service->state(), TeamState::Active);
    EXPECT_EQ(JSONValue::parse(*f.cache()).find("fetchedAt")->stringValue(), stampOf(f.clock.now()).roundTripText());

    for (const char* status : {"suspended", "not_member"}) {
        SCOPED_TRACE(status);
        f.answer = document();
        ASSERT_TRUE(service->refresh());
        f.answer = JSONValue::parse(std::string("{\"status\":\"") + status + "\"}");
        ASSERT_TRUE(service->refresh());
        EXPECT_EQ(service->state(), TeamState::AccessCut);
        EXPECT_EQ(service->policy(), nullptr);
        EXPECT_TRUE(service->isManaged());
        EXPECT_EQ(service->decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Deny, TeamReason::Suspended}));
        EXPECT_FALSE(service->canUseShared("client", Guid::random(), "connect"));
        const JSONValue cached = JSONValue::parse(*f.cache());
        EXPECT_EQ(cached.find("state")->stringValue(), "accessCut");
        EXPECT_EQ(cached.find("policy"), nullptr);
        // A restart stays cut, and "unchanged" keeps it cut.
        auto restarted = f.service();
        EXPECT_EQ(restarted->state(), TeamState::AccessCut);
        f.answer = JSONValue::parse(R"({"status":"unchanged"})");
        restarted->refresh();
        EXPECT_EQ(restarted->state(), TeamState::AccessCut);
    }
    // Caches written before the state took its own name say "cut".
    f.home.store.saveBlob(TeamPolicyService::cacheBlobName(User, Org), R"({"state":"cut"})");
    EXPECT_EQ(f.service()->state(), TeamState::AccessCut);
}

// An organisation that sets nothing answers "none": a member that never held its policy here
// is unmanaged, and stays so after a restart.
TEST(TeamPolicyService, AnOrganisationThatSetsNothingLeavesItsNewMemberUnmanaged)
{
    Fixture f;
    f.hint = true;
    f.answer = JSONValue::parse(R"({"status":"none","serverTime":"2024-01-02T03:04:05.000Z"})");
    auto service = f.service();
    int told = 0;
    service->addListener([&] { ++told; });
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(service->lastError(), std::nullopt);
    EXPECT_EQ(service->state(), TeamState::Unknown);
    EXPECT_FALSE(service->isManaged());
    EXPECT_EQ(service->lastFetched(), f.clock.now());
    EXPECT_EQ(service->decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Allow, TeamReason::Unmanaged}));
    auto restarted = f.service();
    EXPECT_EQ(restarted->state(), TeamState::Unknown);
    EXPECT_EQ(restarted->lastFetched(), f.clock.now());
    EXPECT_EQ(restarted->decide(std::nullopt, "codex", "ls").reason, TeamReason::Unmanaged);
}

// Once a policy was held here, "none" is a policy withheld: the one in force stays, is not
// refreshed by it, and runs out as an unreachable server's would; a restart changes nothing,
// and so does a cache that an earlier version had already dropped. Only the person's leaving
// (forget) makes the member unmanaged again.
TEST(TeamPolicyService, NoneAfterAPolicyIsAPolicyWithheld)
{
    Fixture f;
    f.answer = document(R"(,"ai":{"version":7,"defaultAction":"allow","offlineGraceHours":2,"maxCommandsPerHour":1})");
    auto service = f.service();
    std::vector<std::string> local;
    service->setOnLocalEvent([&](const std::string& event, const JSONValue& detail) { local.push_back(event + " " + detail.text()); });
    ASSERT_TRUE(service->refresh());
    const auto fetched = service->lastFetched();
    f.clock.advance(3600);
    f.answer = JSONValue::parse(R"({"status":"none"})");
    EXPECT_FALSE(service->refresh());
    EXPECT_EQ(service->lastError(), "The server sent no policy for your organisation, although this computer had one. "
                                    "The last one keeps applying; if this goes on, AI commands pause once it is more "
                                    "than 2 hours old.");
    EXPECT_EQ(local, std::vector<std::string>{R"(team.policy.withheld {"status":"none"})"});
    EXPECT_EQ(service->state(), TeamState::Active);
    EXPECT_TRUE(service->isManaged());
    EXPECT_EQ(service->lastFetched(), fetched);
    EXPECT_EQ(service->ai().maxCommandsPerHour, 1);
    EXPECT_TRUE(service->decide(std::nullopt, "codex", "ls").isAllowed());
    // Past the grace: the outage's refusal, with its sentence.
    f.clock.advance(3601);
    EXPECT_FALSE(service->refresh());
    const TeamDecision decision = service->decide(std::nullopt, "codex", "ls");
    EXPECT_EQ(decision, (TeamDecision{TeamAction::Deny, TeamReason::Offline}));
    EXPECT_EQ(TeamPolicyService::explain(decision, "Codex", std::nullopt, service->ai().offlineGraceHours, 1),
              "Your organisation's AI rules couldn't be refreshed for more than 2 hours, so AI commands are paused "
              "until Ostrel can reach the server.");
    auto restarted = f.service();
    EXPECT_TRUE(restarted->isManaged());
    EXPECT_EQ(restarted->decide(std::nullopt, "codex", "ls").reason, TeamReason::Offline);

    // A cache an earlier version dropped on "none" still shows the policy was held: managed,
    // and denied for want of it.
    f.home.store.saveBlob(TeamPolicyService::cacheBlobName(User, Org),
                          R"({"state":"unknown","fetchedAt":"2024-01-02T03:04:05.0000000+00:00","appliedVersion":7})");
    auto dropped = f.service();
    EXPECT_TRUE(dropped->hasHeldPolicy());
    EXPECT_TRUE(dropped->isManaged());
    EXPECT_EQ(dropped->decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Deny, TeamReason::Offline}));
    EXPECT_FALSE(dropped->refresh());
    EXPECT_EQ(dropped->lastError(), "The server sent no policy for your organisation, although this computer had one. "
                                    "AI commands stay paused until your organisation's policy arrives.");
    // So does a member whose access was cut.
    f.answer = JSONValue::parse(R"({"status":"not_member"})");
    ASSERT_TRUE(dropped->refresh());
    f.answer = JSONValue::parse(R"({"status":"none"})");
    EXPECT_FALSE(dropped->refresh());
    EXPECT_EQ(dropped->state(), TeamState::AccessCut);

    dropped->forget();
    ASSERT_TRUE(dropped->refresh());
    EXPECT_FALSE(dropped->isManaged());
    EXPECT_FALSE(f.service()->isManaged());
}

// A refresh's failure stands until one succeeds: while the poller and a person's refresh go at
// once, the sentence never blinks out in between (the window once showed no error for a moment,
// and a test read it then).
TEST(TeamPolicyService, AFailureStandsWhileAnotherRefreshIsUnderWay)
{
    Fixture f;
    f.answer = document(R"(,"ai":{"version":7,"defaultAction":"deny"})", "v7");
    auto service = f.service();
    ASSERT_TRUE(service->refresh());
    std::mutex answerLock;
    f.api->onPolicyGet = [&](const Guid&, const std::optional<std::string>&) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(answerLock);
        return document(R"(,"ai":{"version":3,"defaultAction":"allow"})", "v3");
    };
    EXPECT_FALSE(service->refresh());
    ASSERT_TRUE(service->lastError().has_value());
    std::atomic<bool> done = false;
    std::atomic<int> blank = 0;
    std::thread watcher([&] {
        while (!done)
            if (!service->lastError())
                ++blank;
    });
    std::vector<std::thread> refreshing;
    for (int i = 0; i < 2; ++i)
        refreshing.emplace_back([&] {
            for (int n = 0; n < 200; ++n)
                service->refresh();
        });
    for (auto& thread : refreshing)
        thread.join();
    done = true;
    watcher.join();
    EXPECT_EQ(blank, 0) << "the failure's sentence was gone while a refresh was under way";
    EXPECT_TRUE(service->lastError().has_value());

    // A poll begun before the failure that succeeds after it tells older news: the failure stands.
    std::promise<void> go;
    const std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> first = true, entered = false;
    f.api->onPolicyGet = [&](const Guid&, const std::optional<std::string>&) {
        if (first.exchange(false)) {
            entered = true;
            released.wait();
            return document(R"(,"ai":{"version":7,"defaultAction":"deny"})", "v7");
        }
        return document(R"(,"ai":{"version":3,"defaultAction":"allow"})", "v3");
    };
    auto early = std::async(std::launch::async, [&] { return service->refresh(); });
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !entered && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);
    EXPECT_FALSE(service->refresh());
    const auto refusal = service->lastError();
    ASSERT_TRUE(refusal.has_value());
    go.set_value();
    EXPECT_TRUE(early.get());
    EXPECT_EQ(service->lastError(), refusal) << "a refresh begun earlier cleared a later one's failure";
}

// The backend serves the policy unsigned, so the AI version applied is the floor: an older
// policy is refused and the one in force stays, across restarts, unrefreshed by the refusal.
TEST(TeamPolicyService, AnOlderPolicyIsRefusedAcrossRestarts)
{
    Fixture f;
    f.answer = document(R"(,"ai":{"version":7,"defaultAction":"deny","offlineGraceHours":2,"maxCommandsPerHour":1})", "v7");
    auto service = f.service();
    ASSERT_TRUE(service->refresh());
    const JSONValue loose = document(R"(,"ai":{"version":3,"defaultAction":"allow"})", "v3");
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        std::vector<std::string> local;
        service->setOnLocalEvent([&](const std::string& event, const JSONValue& detail) { local.push_back(event + " " + detail.text()); });
        int announced = 0;
        service->setOnPolicyApplied([&](int64_t, const std::string&) { ++announced; });
        f.clock.advance(1800);
        f.answer = loose;
        EXPECT_FALSE(service->refresh());
        EXPECT_EQ(service->lastError(), "The server sent an older version of your organisation's AI rules (version 3) "
                                        "than the one in force here (version 7), so the one in force keeps applying.");
        EXPECT_EQ(local, std::vector<std::string>{R"(team.policy.older {"offeredVersion":3,"versionInForce":7})"});
        EXPECT_EQ(announced, 0);
        EXPECT_EQ(service->etag(), "v7");
        EXPECT_EQ(service->ai().maxCommandsPerHour, 1);
        EXPECT_EQ(service->decide(std::nullopt, "codex", "ls").action, TeamAction::Deny);
        EXPECT_EQ(JSONValue::parse(*f.cache()).find("policy")->find("etag")->stringValue(), "v7");
        service = f.service();
    }
    // Served nothing newer, the policy in force runs out when its grace has passed.
    f.clock.advance(3601);
    f.answer = loose;
    EXPECT_FALSE(service->refresh());
    EXPECT_EQ(service->decide(std::nullopt, "codex", "ls").reason, TeamReason::Offline);
    // The same version again, or a newer one, is taken.
    f.answer = document(R"(,"ai":{"version":7,"defaultAction":"ask"})", "v7b");
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(service->etag(), "v7b");
    f.answer = document(R"(,"ai":{"version":8,"defaultAction":"allow"})", "v8");
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(service->ai().version, 8);
}

// What a fresh "unchanged" proves: that the document whose etag was sent is still the
// current one, no more. The etag goes only with a document younger than half its grace, so a
// server that answers "unchanged" for ever keeps no document past its grace.
TEST(TeamPolicyService, UnchangedKeepsNoDocumentPastItsGrace)
{
    Fixture f;
    f.answer = document(R"(,"ai":{"defaultAction":"allow","offlineGraceHours":24})", "e1");
    auto service = f.service();
    ASSERT_TRUE(service->refresh());
    const double received = secondsSinceEpoch(f.clock.now());
    f.answer = JSONValue::parse(R"({"status":"unchanged"})");
    f.clock.set(received + 11 * 3600);
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(f.api->calls().back(), "policyGet " + Org.description() + " e1");
    EXPECT_EQ(service->lastFetched(), f.clock.now());
    // Twelve hours on, the whole document is asked for; "unchanged" to that is no answer.
    f.clock.set(received + 12 * 3600);
    EXPECT_FALSE(service->refresh());
    EXPECT_EQ(f.api->calls().back(), "policyGet " + Org.description() + " -");
    EXPECT_EQ(service->lastError(), "The server's answer wasn't understood.");
    f.clock.set(received + 24 * 3600);
    EXPECT_FALSE(service->offlineExpired());
    f.clock.set(received + 24 * 3600 + 1);
    EXPECT_FALSE(service->refresh());
    EXPECT_TRUE(service->offlineExpired());
    EXPECT_EQ(f.service()->decide(std::nullopt, "codex", "ls").reason, TeamReason::Offline);
    // The whole document received again: in force and fresh.
    f.answer = document(R"(,"ai":{"defaultAction":"allow","offlineGraceHours":24})", "e1");
    ASSERT_TRUE(service->refresh());
    EXPECT_FALSE(service->offlineExpired());
}

// The audit key events are sealed to is the one pinned here: another one the answer names is
// only offered, and sealed to once the person has been shown it; a restart keeps both.
TEST(TeamPolicyService, TheAuditKeyInForceIsThePinnedOne)
{
    Fixture f;
    const std::string keyA = platform::Crypto::base64(asBytes("audit key A"));
    const std::string keyB = platform::Crypto::base64(asBytes("audit key B"));
    const auto withAudit = [&](const std::string& key, int epoch) {
        return document(R"(,"audit":{"enabled":true,"epoch":)" + std::to_string(epoch) + R"(,"keyId":"k)"
                        + std::to_string(epoch) + R"(","publicKey":")" + key + R"("})");
    };
    f.answer = withAudit(keyA, 1);
    auto service = f.service();
    std::vector<std::string> local;
    service->setOnLocalEvent([&](const std::string& event, const JSONValue&) { local.push_back(event); });
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(service->policy()->audit.publicKey, keyA);
    EXPECT_TRUE(service->keyChanges().empty());

    f.answer = withAudit(keyB, 2);
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(service->policy()->audit.publicKey, keyA);
    EXPECT_EQ(service->policy()->audit.epoch, 1);
    const auto changes = service->keyChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], (KeyChange{KeyChange::Kind::AuditKeyChanged, adminKeyFingerprint(keyA), adminKeyFingerprint(keyB)}));
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(local, std::vector<std::string>{"team.keys.changed"});   // once, when it appeared
    EXPECT_EQ(f.service()->policy()->audit.publicKey, keyA);

    int told = 0;
    service->addListener([&] { ++told; });
    service->acknowledgeKeyChanges(changes);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(service->policy()->audit.publicKey, keyB);
    EXPECT_EQ(service->policy()->audit.epoch, 2);
    EXPECT_TRUE(service->keyChanges().empty());
    EXPECT_EQ(f.service()->policy()->audit.publicKey, keyB);
}

TEST(TeamPolicyService, AnUnreadableCacheStartsUnknown)
{
    Fixture f;
    const std::string name = TeamPolicyService::cacheBlobName(User, Org);
    EXPECT_EQ(name, "team-policy-" + User.compact() + "-" + Org.compact());
    struct Case { const char* name; std::string blob; std::optional<std::string> fetched; int64_t version; };
    const Case cases[] = {
        {"not JSON", "{{", std::nullopt, -1},
        {"active without a policy", R"({"state":"active","fetchedAt":"2024-01-02T03:04:05.0000000+00:00","appliedVersion":3})",
         "2024-01-02T03:04:05.0000000+00:00", 3},
        {"a policy that does not parse",
         R"({"state":"active","fetchedAt":"2024-01-02T03:04:05.0000000+00:00","policy":{"status":"ok"}})",
         "2024-01-02T03:04:05.0000000+00:00", -1},
        {"an unknown state", R"({"state":"odd","appliedVersion":"3"})", std::nullopt, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.home.store.saveBlob(name, c.blob);
        auto service = f.service();
        EXPECT_EQ(service->state(), TeamState::Unknown);
        EXPECT_EQ(service->policy(), nullptr);
        const auto fetched = service->lastFetched();
        EXPECT_EQ(fetched ? std::optional(stampOf(*fetched).roundTripText()) : std::nullopt, c.fetched);
        // The cached applied version decides whether the next policy is announced.
        f.answer = document(",\"ai\":{\"version\":3}");
        int announced = 0;
        service->setOnPolicyApplied([&](int64_t, const std::string&) { ++announced; });
        service->refresh();
        EXPECT_EQ(announced, c.version == 3 ? 0 : 1);
    }
}

TEST(TeamPolicyService, AFailClosedPolicyDeniesOnceItsGraceHasPassed)
{
    Fixture f;
    f.answer = document(R"(,"ai":{"defaultAction":"allow","offlineGraceHours":24})");
    auto service = f.service();
    ASSERT_TRUE(service->refresh());
    const double fetched = secondsSinceEpoch(f.clock.now());
    struct Case { const char* name; double offset; bool expired; };
    const Case cases[] = {
        {"just fetched", 0, false},
        {"exactly the grace", 24 * 3600.0, false},
        {"one second past it", 24 * 3600.0 + 1, true},
        {"fetched an hour ahead", -3600.0, false},
        {"fetched two hours ahead", -7200.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.clock.set(fetched + c.offset);
        EXPECT_EQ(service->offlineExpired(), c.expired);
        const TeamDecision expected = c.expired ? TeamDecision{TeamAction::Deny, TeamReason::Offline}
                                                : TeamDecision{TeamAction::Allow, TeamReason::Default, std::nullopt, false};
        EXPECT_EQ(service->decide(std::nullopt, "codex", "ls"), expected);
    }
    f.clock.set(fetched + 36 * 3600.0);
    EXPECT_DOUBLE_EQ(*service->hoursSinceFetch(), 36.0);
    f.clock.set(fetched - 7200.0);
    EXPECT_DOUBLE_EQ(*service->hoursSinceFetch(), 0.0);

    // Without failClosed the age never denies.
    f.clock.set(fetched);
    f.answer = document(R"(,"ai":{"defaultAction":"allow","failClosed":false})");
    ASSERT_TRUE(service->refresh());
    f.clock.advance(1000 * 3600.0);
    EXPECT_FALSE(service->offlineExpired());
    EXPECT_TRUE(service->decide(std::nullopt, "codex", "ls").isAllowed());
}

TEST(TeamPolicyService, TheHourlyLimitSlidesWithTheClock)
{
    Fixture f;
    f.answer = document(R"(,"ai":{"maxCommandsPerHour":3,"defaultAction":"allow","failClosed":false,
        "rules":[{"id":"no-cursor","kind":"agent","subject":"cursor","action":"deny"},
                 {"id":"ask-codex","kind":"agent","subject":"codex","action":"ask"}]})");
    auto service = f.service();
    ASSERT_TRUE(service->refresh());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(service->decide(std::nullopt, "claude_code", "ls").isAllowed());
        EXPECT_TRUE(service->reserveAiCommand(3));
        f.clock.advance(600);
    }
    EXPECT_FALSE(service->reserveAiCommand(3));
    EXPECT_EQ(service->decide(std::nullopt, "claude_code", "ls"), (TeamDecision{TeamAction::Deny, TeamReason::Rate}));
    EXPECT_EQ(service->decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Deny, TeamReason::Rate}));
    EXPECT_EQ(service->decide(std::nullopt, "cursor", "ls").reason, TeamReason::Rule);
    // An hour and a second after the first command, it no longer counts.
    f.clock.advance(1800 + 1);
    EXPECT_TRUE(service->decide(std::nullopt, "claude_code", "ls").isAllowed());

    f.answer = document(R"(,"ai":{"maxCommandsPerHour":0,"defaultAction":"allow","failClosed":false})");
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(service->decide(std::nullopt, "claude_code", "ls").reason, TeamReason::Rate);
}

TEST(TeamPolicyService, RefusalSentences)
{
    auto decision = [](TeamReason reason, bool byProvider = false) {
        return TeamDecision{TeamAction::Deny, reason, std::nullopt, byProvider};
    };
    struct Case { TeamDecision decision; std::optional<std::string> provider; int64_t hours; std::optional<int64_t> cap; std::string text; };
    const Case cases[] = {
        {decision(TeamReason::Suspended), std::nullopt, 24, std::nullopt,
         "Your access to your organisation is suspended, so AI tools can't run commands. Ask an administrator."},
        {decision(TeamReason::Offline), std::nullopt, 24, std::nullopt,
         "Your organisation's AI rules couldn't be refreshed for more than 24 hours, so AI commands are paused until "
         "Ostrel can reach the server."},
        {decision(TeamReason::Offline), std::nullopt, 1, std::nullopt,
         "Your organisation's AI rules couldn't be refreshed for more than 1 hour, so AI commands are paused until "
         "Ostrel can reach the server."},
        {decision(TeamReason::Offline), std::nullopt, 0, std::nullopt,
         "Your organisation's AI rules couldn't be refreshed for more than 0 hours, so AI commands are paused until "
         "Ostrel can reach the server."},
        {decision(TeamReason::Rate), std::nullopt, 24, std::nullopt,
         "Your organisation allows at most a set number of AI commands an hour, and that limit is reached. Try again later."},
        {decision(TeamReason::Rate), std::nullopt, 24, 1,
         "Your organisation allows at most 1 AI command an hour, and that limit is reached. Try again later."},
        {decision(TeamReason::Rate), std::nullopt, 24, 0,
         "Your organisation allows at most 0 AI commands an hour, and that limit is reached. Try again later."},
        {decision(TeamReason::Pattern), std::nullopt, 24, std::nullopt,
         "This command matches one your organisation blocks for AI tools. Run it yourself if you need it."},
        {decision(TeamReason::Default, true), "OpenAI", 24, std::nullopt,
         "Your organisation doesn't allow OpenAI to be used with Codex."},
        {decision(TeamReason::Rule, true), std::nullopt, 24, std::nullopt, "Your organisation doesn't allow Codex to run commands."},
        {decision(TeamReason::Rule), "OpenAI", 24, std::nullopt, "Your organisation doesn't allow Codex to run commands."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TeamPolicyService::explain(c.decision, "Codex", c.provider, c.hours, c.cap), c.text);
    }
}

TEST(TeamPolicyService, SharedRightsFollowRoleGrantsAndDefaults)
{
    const Guid item = Guid::random();
    const std::string grant = R"(,"grants":[{"kind":"client","id":")" + item.description()
                              + R"(","rights":["edit","files.write"]},{"kind":"client","id":")" + item.description()
                              + R"(","rights":["tunnel"]}],"roleDefaultRights":["connect"])";
    struct Case { const char* name; std::string members; const char* kind; const char* right; bool allowed; };
    const Case cases[] = {
        {"granted", ",\"role\":\"operator\"" + grant, "client", "edit", true},
        {"second grant of the same item", ",\"role\":\"operator\"" + grant, "client", "tunnel", true},
        {"role default", ",\"role\":\"operator\"" + grant, "folder", "connect", true},
        {"neither", ",\"role\":\"operator\"" + grant, "client", "delete", false},
        {"grant of another kind", ",\"role\":\"operator\"" + grant, "snippet", "edit", false},
        {"read-only whatever the grants", ",\"role\":\"readonly\"" + grant, "client", "edit", false},
        {"read-only may not write files", ",\"role\":\"readonly\"" + grant, "client", "files.write", false},
        {"read-only follows grants otherwise", ",\"role\":\"readonly\"" + grant, "client", "tunnel", true},
        {"administrator", ",\"role\":\"readonly\",\"admin\":true", "client", "delete", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.answer = document(c.members);
        auto service = f.service();
        ASSERT_TRUE(service->refresh());
        EXPECT_EQ(service->canUseShared(c.kind, item, c.right), c.allowed);
    }
    Fixture f;
    f.answer = document(",\"role\":\"readonly\"" + grant);
    auto service = f.service();
    EXPECT_FALSE(service->isReadOnly());   // not before the policy is in force
    ASSERT_TRUE(service->refresh());
    EXPECT_TRUE(service->isReadOnly());
    EXPECT_TRUE(service->hasGrant("client", item));
    EXPECT_FALSE(service->hasGrant("folder", item));
}

TEST(TeamPolicyService, ForgetDropsTheCacheAndTheState)
{
    Fixture f;
    auto service = f.service();
    ASSERT_TRUE(service->refresh());
    ASSERT_TRUE(f.cache());
    int told = 0;
    service->addListener([&] { ++told; });
    service->forget();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(f.cache(), std::nullopt);
    EXPECT_EQ(service->state(), TeamState::Unknown);
    EXPECT_EQ(service->lastFetched(), std::nullopt);
    EXPECT_EQ(f.service()->state(), TeamState::Unknown);
    // The applied version went back to -1: the same version is announced again.
    int announced = 0;
    service->setOnPolicyApplied([&](int64_t, const std::string&) { ++announced; });
    service->refresh();
    EXPECT_EQ(announced, 1);
}

TEST(TeamPolicyService, TheRefreshLoopEndsAtOnceWhenCancelledInItsPause)
{
    Fixture f;
    f.answer = document(",\"pollSeconds\":3600");
    std::promise<void> fetched;
    f.api->onPolicyGet = [&](const Guid&, const std::optional<std::string>&) {
        if (f.api->count("policyGet") == 1)
            fetched.set_value();
        return f.answer;
    };
    auto service = f.service();
    platform::CancelSource cancel;
    std::promise<void> ended;
    std::thread loop([&] {
        service->run(cancel.token());
        ended.set_value();
    });
    // Cancel in the hour-long pause after the first refresh.
    ASSERT_EQ(fetched.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    cancel.cancel();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    loop.join();
    EXPECT_EQ(f.api->count("policyGet"), 1u);
}
