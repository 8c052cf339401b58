// The team hub and its session trackers: the start and stop sequences, the loops and their
// pauses, the recorder registry and the secrets box, the events of a tracked session; and a
// soak against the stand-in, whose audit rows and recordings are opened by an independent
// implementation.

#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Team/TeamSessionTracker.h"

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamPins.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"

#include "TeamFixtures.h"
#include "testsupport/Backend.h"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;
namespace fs = std::filesystem;

namespace {

const Guid Org = *Guid::parse("a9a9a9a9-1111-4222-8333-444444444444");
const Guid User = *Guid::parse("a8a8a8a8-1111-4222-8333-444444444444");
const double T0 = 1'700'000'000.0;

const TeamCrypto::KeyPair& orgKey()
{
    static const TeamCrypto::KeyPair pair = TeamCrypto::generateRsaKeyPair();
    return pair;
}

// Records the loops' pauses; each pause waits until the loop is cancelled.
struct Pauses {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int64_t> seconds;
    TeamServices::Pause pause()
    {
        return [this](const platform::CancelToken& cancel, std::chrono::seconds length) {
            {
                std::lock_guard guard(lock);
                seconds.push_back(length.count());
            }
            changed.notify_all();
            return cancel.waitFor(std::chrono::hours(1));
        };
    }
    bool waitFor(size_t count)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return seconds.size() >= count; });
    }
};

struct HubFixture {
    TeamHome home;
    ManualClock clock{T0};
    std::shared_ptr<ScriptedTeamApi> api = std::make_shared<ScriptedTeamApi>();
    std::string status = "ok";
    std::string members = R"(,"pollSeconds":120)";
    Pauses pauses;
    std::shared_ptr<TeamDevicePoller> poller;
    std::shared_ptr<TeamServices> hub;

    explicit HubFixture(bool withPoller = true)
    {
        api->onPolicyGet = [this](const Guid&, const std::optional<std::string>&) {
            return JSONValue::parse("{\"status\":\"" + status + "\",\"orgId\":\"" + Org.description()
                                    + "\",\"audit\":{\"enabled\":true,\"epoch\":1,\"keyId\":\"k\",\"recordSessions\":true,"
                                      "\"publicKey\":\""
                                    + orgKey().spki + "\"},\"serverTime\":\"2023-11-14T22:13:20Z\"" + members + "}");
        };
        if (withPoller)
            poller = std::make_shared<TeamDevicePoller>(api, home.store, Guid::random());
        hub = TeamServices::make({api, &home.store, User, Org, Guid::random(), clock.clock(), {}, poller, pauses.pause()});
    }
    std::vector<std::string> kinds()
    {
        std::vector<std::string> out;
        TeamAuditQueue queue(home.folder.path(), Org);
        for (const auto& row : queue.peek(10000, SIZE_MAX))
            out.push_back(row.kind);
        return out;
    }
    std::vector<std::pair<std::string, JSONValue>> events()
    {
        std::vector<std::pair<std::string, JSONValue>> out;
        TeamAuditQueue queue(home.folder.path(), Org);
        for (const auto& row : queue.peek(10000, SIZE_MAX))
            out.emplace_back(row.kind, JSONValue::parse(TeamCrypto::openEvent(row.payload, Org, row.id, row.kind,
                                                                               orgKey().pkcs8)));
        return out;
    }
    std::vector<std::string> callNames()
    {
        std::vector<std::string> out;
        for (const auto& call : api->calls())
            out.push_back(call.substr(0, call.find(' ')));
        return out;
    }
};

} // namespace

TEST(TeamServices, StartRunsItsSequenceAndTheLoopsPauseAsTheyShould)
{
    HubFixture f;
    f.members = R"(,"pollSeconds":120,"adminSignKeys":[{"userId":")" + User.description()
                + R"(","keyId":")" + Guid::random().description() + R"(","publicKey":"AAAA","createdAt":"2023-01-01T00:00:00Z"}])";
    int told = 0;
    f.hub->addListener([&] { ++told; });
    f.hub->start("password", "0.1.0", TeamServices::Loops::None);
    EXPECT_EQ(f.callNames(), (std::vector<std::string>{"claim", "policyGet", "registerPollToken"}));
    EXPECT_GE(told, 1);
    const auto pins = PinRecord::load(f.home.store, Org);
    ASSERT_TRUE(pins);
    EXPECT_EQ(pins->keys.size(), 1u);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);   // the first policy, then the sign-in
    EXPECT_EQ(events[0].first, "policy.applied");
    EXPECT_EQ(events[1].first, "auth.signin");
    EXPECT_EQ(events[1].second.text().substr(events[1].second.text().find("\"method\"")),
              R"("method":"password","appVersion":"0.1.0"})");
    EXPECT_TRUE(f.poller->hasToken());

    // With the loops: a refresh at once and a pause of the policy's period; an upload pass and a
    // pause of 20 seconds. A second start replaces them and signs in again.
    f.hub->start("password", "0.1.0");
    ASSERT_TRUE(f.pauses.waitFor(2));
    {
        std::lock_guard guard(f.pauses.lock);
        std::vector<int64_t> seen = f.pauses.seconds;
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<int64_t>{20, 120}));
    }
    f.hub->start("password", "0.1.0");
    ASSERT_TRUE(f.pauses.waitFor(4));
    f.hub->stop();
    const auto kinds = f.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "auth.signin"), 0);   // all uploaded by the passes
    EXPECT_GE(f.api->count("uploadEvents"), 1u);
}

TEST(TeamServices, WithoutAPolicyTheRefreshPausesFiveMinutesAndACutMemberPinsNothing)
{
    HubFixture f;
    f.status = "suspended";
    f.hub->start("password", "0.1.0");
    ASSERT_TRUE(f.pauses.waitFor(2));
    {
        std::lock_guard guard(f.pauses.lock);
        EXPECT_NE(std::find(f.pauses.seconds.begin(), f.pauses.seconds.end(), 300), f.pauses.seconds.end());
    }
    EXPECT_EQ(f.hub->policy()->state(), TeamState::AccessCut);
    EXPECT_EQ(PinRecord::load(f.home.store, Org), std::nullopt);
    EXPECT_EQ(f.api->count("registerPollToken"), 1u);   // managed all the same
    EXPECT_TRUE(f.hub->isMember());
    EXPECT_FALSE(f.hub->canUseShared("client", Guid::random(), "connect"));
    f.hub->stop();
}

TEST(TeamServices, StopWithoutStartAndAHubDroppedWithItsLoopsRunning)
{
    HubFixture f;
    f.hub->policy()->refresh();
    f.hub->stop();
    EXPECT_EQ(f.api->count("uploadEvents"), 1u);   // "auth.signout" flushed
    EXPECT_TRUE(f.kinds().empty());

    HubFixture dropped;
    dropped.hub->start("password", "0.1.0");
    ASSERT_TRUE(dropped.pauses.waitFor(2));
    const std::weak_ptr<TeamPolicyService> policy = dropped.hub->policy();
    dropped.hub.reset();   // no stop(): the loops end with the hub
    EXPECT_TRUE(policy.expired());   // the refresh loop held it until it was joined
}

TEST(TeamServices, TrackedSessionsWriteTheirEventsAndRecordings)
{
    HubFixture f(false);
    f.hub->start("password", "0.1.0", TeamServices::Loops::None);
    auto tracker = f.hub->track();
    tracker->setSecrets({std::nullopt, "", std::string("hunter2")});
    auto second = f.hub->track();
    second->setSecrets({std::string("hunter2"), std::string("other")});
    EXPECT_EQ(f.hub->secrets(), (std::vector<std::string>{"hunter2", "other"}));

    data::ClientRow client;
    client.id = Guid::random();
    client.protocol = "ssh";
    client.host = "db1.example.test";
    client.username = "ann";
    const Guid jump = Guid::random();
    client.options = JSONValue::obj({{"jump_client_id", JSONValue(jump.description())}});
    tracker->opened(client, "db1", "ssh", 80, 24);
    ASSERT_TRUE(tracker->recorder());
    EXPECT_EQ(f.hub->activeRecordings(), 1);
    tracker->output("login hunter2\r\n");
    tracker->typed("ls\r");
    tracker->resized(120, 40);
    tracker->commandRun("ls", std::nullopt);
    f.clock.advance(1.5);
    tracker->closed("exited");
    tracker->closed("exited");
    EXPECT_EQ(f.hub->activeRecordings(), 0);

    auto events = f.events();
    std::vector<std::string> kinds;
    for (const auto& [kind, payload] : events)
        kinds.push_back(kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"policy.applied", "auth.signin", "session.open", "recording.start",
                                               "command", "recording.end", "session.close"}));
    const std::string open = events[2].second.text();
    EXPECT_EQ(open.substr(open.find("\"clientId\"")),
              R"("clientId":")" + client.id.description() + R"(","clientName":"db1","protocol":"ssh",)"
              R"("host":"db1.example.test","port":22,"username":"ann","via":")" + jump.description() + R"("})");
    EXPECT_EQ(events[4].second.find("cwd")->isNull(), true);
    EXPECT_EQ(events[6].second.text().substr(events[6].second.text().find("\"reason\"")),
              R"("reason":"exited","durationMs":1500})");

    // The recording holds what the session printed, with the secret removed.
    PythonCrypto py;
    const auto& recorder = tracker->recorder();
    const JSONValue start = JSONValue::parse(*platform::Files::readText(recorder->folder() / "start.json"));
    const std::string dek = py.run("open-key", {py.file(orgKey().pkcs8), py.file(*start.find("wrapped_key")->stringValue())});
    const std::string chunk = py.run("open-chunk", {py.file(dek), Org.description(), recorder->id().description(), "0",
                                                    (recorder->folder() / "0.bin").string()});
    EXPECT_NE(chunk.find(R"(,"o","login [removed]\r\n"])"), std::string::npos) << chunk;
    EXPECT_NE(chunk.find(R"(,"i","ls\r"])"), std::string::npos);
    EXPECT_NE(chunk.find(R"(,"r","120x40"])"), std::string::npos);

    // Ports by protocol, and a session without a client.
    struct Port { const char* protocol; std::optional<int64_t> port; const char* shown; };
    const Port ports[] = {{"telnet", std::nullopt, "23"}, {"serial", std::nullopt, "null"}, {"ssh", 2222, "2222"}};
    for (const auto& c : ports) {
        SCOPED_TRACE(c.protocol);
        data::ClientRow other;
        other.protocol = c.protocol;
        other.port = c.port;
        f.hub->track()->opened(other, "x", c.protocol, 80, 24);
        const std::string text = f.events().back().first == "recording.start" ? f.events()[f.events().size() - 2].second.text()
                                                                               : f.events().back().second.text();
        EXPECT_NE(text.find(std::string("\"port\":") + c.shown), std::string::npos) << text;
    }
    f.hub->track()->opened(std::nullopt, "Local shell", "local", 80, 24);
    const auto all = f.events();
    const auto local = std::find_if(all.rbegin(), all.rend(), [](const auto& e) { return e.first == "session.open"; });
    EXPECT_EQ(local->second.text().substr(local->second.text().find("\"clientId\"")),
              R"("clientId":null,"clientName":"Local shell","protocol":"local","host":null,"port":null,)"
              R"("username":null,"via":null})");
    f.hub->stop();
}

TEST(TeamServices, ManagementDecidesWhatATrackerWrites)
{
    HubFixture f(false);
    f.members = R"(,"audit":{"enabled":true,"epoch":1,"keyId":"k","logHumanCommands":false,"publicKey":")"
                + orgKey().spki + R"("})";
    f.hub->start("password", "0.1.0", TeamServices::Loops::None);
    auto tracker = f.hub->track();
    tracker->opened(std::nullopt, "x", "local", 80, 24);
    tracker->commandRun("ls", "/tmp");   // the policy does not log typed commands
    EXPECT_EQ(tracker->recorder(), nullptr);   // recording is off in this policy
    const auto written = f.kinds();
    EXPECT_EQ(std::count(written.begin(), written.end(), "session.open"), 1);
    EXPECT_EQ(std::count(written.begin(), written.end(), "command"), 0);

    HubFixture outside(false);
    outside.status = "nonsense";
    auto unmanaged = outside.hub->track();
    unmanaged->opened(std::nullopt, "x", "local", 80, 24);
    unmanaged->commandRun("ls", "/tmp");
    unmanaged->closed("closed");
    EXPECT_TRUE(outside.kinds().empty());

    // Managed at the start, not at the end: the recording ends, "session.close" is not handed over.
    HubFixture later(false);
    later.hub->start("password", "0.1.0", TeamServices::Loops::None);
    auto session = later.hub->track();
    session->opened(std::nullopt, "x", "local", 80, 24);
    ASSERT_TRUE(session->recorder());
    later.hub->policy()->forget();
    session->closed("closed");
    EXPECT_EQ(session->recorder()->state(), TeamRecordingState::Ended);
    const auto kinds = later.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "session.close"), 0);

    // After stop the ended recorders stay registered, inactive; ending one later calls no
    // onChange, removes it and still hands "recording.end" to the audit service.
    HubFixture stopped(false);
    stopped.hub->start("password", "0.1.0", TeamServices::Loops::None);
    auto recorded = stopped.hub->track();
    recorded->opened(std::nullopt, "x", "local", 80, 24);
    stopped.hub->stop();
    EXPECT_EQ(stopped.hub->activeRecordings(), 0);
    int changes = 0;
    recorded->recorder()->setOnChange([&] { ++changes; });
    const size_t before = stopped.api->count("uploadEvents");
    recorded->closed("closed");
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(stopped.kinds(), (std::vector<std::string>{"recording.end", "session.close"}));
    EXPECT_EQ(stopped.api->count("uploadEvents"), before);
}

TEST(TeamServices, ASoakAgainstTheBackend)
{
    testsupport::Backend backend;
    auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto answer = client->send("POST", "/auth/v1/signup",
                                     JSONValue::obj({{"email", "ann@example.test"}, {"password", "correct horse"}}));
    const auto session = client->setSession(data::SupabaseClient::parseSession(*answer));
    const std::string org = client->rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    backend.sql("insert into public.team_settings (org_id, audit_enabled, record_sessions) values (%s, true, true)",
                "[\"" + org + "\"]");
    backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'k1', %s)",
                "[\"" + org + "\",\"" + orgKey().spki + "\"]");

    TeamHome home;
    auto api = std::make_shared<SupabaseTeamApi>(client);
    auto poller = std::make_shared<TeamDevicePoller>(api, home.store, Guid::random());
    auto hub = TeamServices::make({api, &home.store, *Guid::parse(session.user.id), *Guid::parse(org), Guid::random(),
                                   {}, {}, poller, {}});
    hub->start("password", "0.1.0");
    std::vector<std::shared_ptr<TeamSessionTracker>> trackers;
    for (int i = 0; i < 3; ++i) {
        auto tracker = hub->track();
        tracker->setSecrets({"pw-" + std::to_string(i)});
        tracker->opened(std::nullopt, "shell " + std::to_string(i), "local", 80, 24);
        ASSERT_TRUE(tracker->recorder());
        trackers.push_back(tracker);
    }
    for (int round = 0; round < 50; ++round)
        for (size_t i = 0; i < trackers.size(); ++i) {
            trackers[i]->output("line " + std::to_string(round) + " of pw-" + std::to_string(i) + "\r\n$ ");
            trackers[i]->typed("echo " + std::to_string(round) + "\r");
            trackers[i]->commandRun("echo " + std::to_string(round), "/home/ann");
            if (round % 10 == 0)
                trackers[i]->resized(80 + round, 24);
        }
    for (auto& tracker : trackers)
        tracker->closed("closed");
    hub->stop();

    const JSONValue rows = JSONValue::parse(backend.sql(
        "select id, kind, payload from public.team_audit_events order by occurred_at, id"));
    size_t commands = 0, opens = 0;
    for (const JSONValue& row : *rows.arrayValue()) {
        const std::string kind = *row.find("kind")->stringValue();
        commands += kind == "command";
        opens += kind == "session.open";
    }
    EXPECT_EQ(commands, 150u);
    EXPECT_EQ(opens, 3u);
    // A sample opened by Python carries no session's secret.
    PythonCrypto py;
    for (const JSONValue& row : *rows.arrayValue()) {
        const std::string opened = py.run("open-event", {py.file(orgKey().pkcs8), org, *row.find("id")->stringValue(),
                                                         py.file(*row.find("kind")->stringValue()),
                                                         py.file(*row.find("payload")->stringValue())});
        EXPECT_EQ(opened.find("pw-"), std::string::npos) << opened;
        if (&row - &rows.arrayValue()->front() > 12)
            break;
    }
    const JSONValue recordings = JSONValue::parse(backend.sql(
        "select r.id, r.status, r.wrapped_key, (select count(*) from public.team_recording_chunks c "
        "where c.recording_id = r.id) as chunks from public.team_recordings r"));
    ASSERT_EQ(recordings.arrayValue()->size(), 3u);
    for (const JSONValue& recording : *recordings.arrayValue()) {
        EXPECT_EQ(recording.find("status")->stringValue(), "closed");
        EXPECT_GE(recording.find("chunks")->intValue(), 1);
        const std::string id = *recording.find("id")->stringValue();
        const JSONValue object = JSONValue::parse(backend.sql(
            "select data from storage.objects where name = %s",
            "[\"" + SupabaseTeamApi::chunkPath(*Guid::parse(org), *Guid::parse(id), 0) + "\"]"));
        ASSERT_EQ(object.arrayValue()->size(), 1u);
        const std::string dek = py.run("open-key", {py.file(orgKey().pkcs8),
                                                    py.file(*recording.find("wrapped_key")->stringValue())});
        const std::string text = py.run(
            "open-chunk", {py.file(dek), org, id, "0",
                           py.file(*platform::Crypto::fromBase64(*object.arrayValue()->front().find("data")->stringValue()))});
        EXPECT_NE(text.find("\"type\":\"ostrel-rec\""), std::string::npos);
        EXPECT_NE(text.find("of [removed]"), std::string::npos);
        EXPECT_EQ(text.find("pw-"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(home.folder.path() / "team-rec" / Guid::parse(org)->compact()));
}
