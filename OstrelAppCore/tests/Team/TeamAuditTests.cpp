// The audit spool on real folders and the audit service over a scripted backend: appends
// forced to disk, batches by count and bytes, the head that passes accepted rows, trims and
// the gap report, the envelope cap, and every stop rule of an upload pass; and one logged,
// flushed event opened by an independent implementation with the organisation's key.

#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelAppCore/Team/TeamCrypto.h"

#include "TeamFixtures.h"
#include "testsupport/Backend.h"

#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;
namespace fs = std::filesystem;

namespace {

const Guid Org = *Guid::parse("c0c0c0c0-1111-4222-8333-444444444444");
const Guid User = *Guid::parse("d0d0d0d0-1111-4222-8333-444444444444");
const Guid Device = *Guid::parse("e0e0e0e0-1111-4222-8333-444444444444");

const TeamCrypto::KeyPair& orgKey()
{
    static const TeamCrypto::KeyPair pair = TeamCrypto::generateRsaKeyPair();
    return pair;
}

TeamEventRow row(std::string occurredAt = "2023-11-14T22:13:20.000Z", std::string payload = "{}")
{
    return TeamEventRow{Org, Guid::random(), Device, std::move(occurredAt), "ai.command", std::nullopt, 2, 1,
                        std::move(payload)};
}

std::vector<std::string> fileLines(const fs::path& path)
{
    std::vector<std::string> out;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        out.push_back(line);
    return out;
}

void writeRows(const fs::path& path, const std::vector<TeamEventRow>& rows)
{
    std::string text;
    for (const auto& r : rows)
        text += r.json().text() + "\n";
    platform::Files::writeAtomic(path, text);
}

std::vector<Guid> idsOf(const std::vector<TeamEventRow>& rows)
{
    std::vector<Guid> ids;
    for (const auto& r : rows)
        ids.push_back(r.id);
    return ids;
}

mode_t modeOf(const fs::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A policy service holding an active policy whose audit can seal for orgKey().
struct AuditFixture {
    TeamHome home;
    ManualClock clock{1'700'000'000.0};
    std::shared_ptr<ScriptedTeamApi> api = std::make_shared<ScriptedTeamApi>();
    std::string auditMembers = R"("enabled":true,"epoch":1,"keyId":"k1")";
    std::shared_ptr<TeamPolicyService> policy;
    std::shared_ptr<TeamAuditQueue> queue;
    std::vector<std::string> secrets;
    std::unique_ptr<TeamAuditService> service;

    explicit AuditFixture(bool active = true)
    {
        api->onPolicyGet = [this](const Guid&, const std::optional<std::string>&) {
            return JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description() + "\",\"audit\":{"
                                    + auditMembers + ",\"publicKey\":\"" + orgKey().spki + "\"}}");
        };
        policy = std::make_shared<TeamPolicyService>(api, home.store, User, Org, clock.clock());
        if (active)
            policy->refresh();
        queue = std::make_shared<TeamAuditQueue>(home.folder.path(), Org);
        service = std::make_unique<TeamAuditService>(policy, queue, api, Device, clock.clock(),
                                                     [this] { return secrets; });
    }
    std::vector<TeamEventRow> spooled() { return queue->peek(1'000'000, SIZE_MAX); }
};

} // namespace

TEST(TeamAuditQueue, AppendsAreDurableAndBatchesFollowCountAndBytes)
{
    TeamHome home;
    const fs::path folder = home.folder.path() / "nested" / "spool";
    TeamAuditQueue queue(folder, Org);
    EXPECT_EQ(queue.filePath(), folder / ("team-queue-" + Org.compact() + ".jsonl"));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(queue.count(), 0);
    std::vector<TeamEventRow> rows;
    for (int i = 0; i < 5; ++i) {
        rows.push_back(row("2023-11-14T22:13:20.000Z", std::string(static_cast<size_t>(10 + i), 'p')));
        ASSERT_TRUE(queue.enqueue(rows.back()));
    }
    EXPECT_EQ(modeOf(queue.filePath()), 0600u);
    EXPECT_EQ(queue.count(), 5);
    EXPECT_EQ(fileLines(queue.filePath()).size(), 5u);
    EXPECT_EQ(queue.peek(2, SIZE_MAX), (std::vector<TeamEventRow>{rows[0], rows[1]}));

    const size_t three = rows[0].json().text().size() + rows[1].json().text().size() + rows[2].json().text().size();
    EXPECT_EQ(queue.peek(10, three).size(), 3u);
    EXPECT_EQ(queue.peek(10, three - 1).size(), 2u);
    EXPECT_EQ(queue.peek(10, 1), std::vector<TeamEventRow>{rows[0]});   // the first row however large
    EXPECT_EQ(queue.peek(0, SIZE_MAX).size(), 0u);
    // A new queue over the same folder continues the spool.
    TeamAuditQueue again(folder, Org);
    EXPECT_EQ(again.count(), 5);
}

TEST(TeamAuditQueue, DamagedLinesAreSkippedCountedAndGoneAfterARewrite)
{
    TeamHome home;
    TeamAuditQueue queue(home.folder.path(), Org);
    const TeamEventRow first = row(), second = row();
    ASSERT_TRUE(queue.enqueue(first));
    std::ofstream(queue.filePath(), std::ios::app) << "not json\n{\"org_id\":\"x\"}\n";
    ASSERT_TRUE(queue.enqueue(second));
    // A crash cut the last append short.
    std::ofstream(queue.filePath(), std::ios::app) << R"({"org_id":")";
    TeamAuditQueue reopened(home.folder.path(), Org);
    EXPECT_EQ(reopened.count(), 5);
    EXPECT_EQ(reopened.peek(10, SIZE_MAX), (std::vector<TeamEventRow>{first, second}));
    // The next append is not glued to the cut line.
    const TeamEventRow third = row();
    ASSERT_TRUE(reopened.enqueue(third));
    EXPECT_EQ(reopened.peek(10, SIZE_MAX), (std::vector<TeamEventRow>{first, second, third}));
    EXPECT_EQ(reopened.count(), 6);

    reopened.remove({});
    EXPECT_EQ(fileLines(reopened.filePath()).size(), 6u);
    reopened.remove({Guid::random()});   // nothing of ours: rewritten all the same
    EXPECT_EQ(reopened.count(), 3);
    EXPECT_EQ(fileLines(reopened.filePath()), (std::vector<std::string>{first.json().text(), second.json().text(),
                                                                         third.json().text()}));
    EXPECT_EQ(modeOf(reopened.filePath()), 0600u);
}

TEST(TeamAuditQueue, AcceptedRowsMoveTheHeadUntilTheFileIsCompacted)
{
    TeamHome home;
    TeamAuditQueue queue(home.folder.path(), Org);
    std::vector<TeamEventRow> rows;
    for (int i = 0; i < 6; ++i) {
        rows.push_back(row());
        ASSERT_TRUE(queue.enqueue(rows.back()));
    }
    const auto batch = queue.peek(2, SIZE_MAX);
    queue.remove(idsOf(batch));
    EXPECT_EQ(queue.count(), 4);
    EXPECT_EQ(queue.peek(1, SIZE_MAX), std::vector<TeamEventRow>{rows[2]});
    // One at a time from the front of the peek, as a refused batch is retried.
    queue.peek(3, SIZE_MAX);
    queue.remove({rows[2].id});
    queue.remove({rows[3].id});
    EXPECT_EQ(queue.count(), 2);
    EXPECT_EQ(fileLines(queue.filePath()).size(), 6u);   // not rewritten yet
    // A crash now sends the passed rows again; the server keeps one copy of each.
    EXPECT_EQ(TeamAuditQueue(home.folder.path(), Org).peek(10, SIZE_MAX).size(), 6u);
    // Rows that are not at the head go the slow way, and an append lands after the rest.
    const TeamEventRow late = row();
    ASSERT_TRUE(queue.enqueue(late));
    queue.compact();
    EXPECT_EQ(fileLines(queue.filePath()),
              (std::vector<std::string>{rows[4].json().text(), rows[5].json().text(), late.json().text()}));
    queue.peek(3, SIZE_MAX);
    queue.remove({late.id});
    EXPECT_EQ(queue.peek(10, SIZE_MAX), (std::vector<TeamEventRow>{rows[4], rows[5]}));
    EXPECT_EQ(queue.count(), 2);
}

TEST(TeamAuditQueue, TrimDropsOldRowsAndTheOldestBeyondTheLimit)
{
    TeamHome home;
    TeamAuditQueue queue(home.folder.path(), Org);
    const double now = 1'700'000'000.0;
    auto at = [](double seconds) { return TeamAuditService::timeText(dateFromSeconds(seconds)); };
    const auto tooOld = row(at(now - TeamAuditQueue::maxAge - 1)), justOld = row(at(now - TeamAuditQueue::maxAge));
    const auto unreadable = row("yesterday"), future = row(at(now + 86400));
    writeRows(queue.filePath(), {tooOld, justOld, unreadable, future});
    const auto trimmed = queue.trim(dateFromSeconds(now));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->dropped, 1);
    EXPECT_DOUBLE_EQ(secondsSinceEpoch(trimmed->from), now - TeamAuditQueue::maxAge - 1);
    EXPECT_EQ(queue.peek(10, SIZE_MAX), (std::vector<TeamEventRow>{justOld, unreadable, future}));

    // Nothing to drop: no rewrite.
    struct stat before {};
    ::stat(queue.filePath().c_str(), &before);
    EXPECT_EQ(queue.trim(dateFromSeconds(now)), std::nullopt);
    struct stat after {};
    ::stat(queue.filePath().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // 50,001 fresh rows: the first one goes.
    std::vector<TeamEventRow> many;
    for (int i = 0; i <= TeamAuditQueue::maxEvents; ++i)
        many.push_back(row(at(now - 100 + i * 0.001)));
    writeRows(queue.filePath(), many);
    TeamAuditQueue full(home.folder.path(), Org);
    const auto cut = full.trim(dateFromSeconds(now));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->dropped, 1);
    EXPECT_EQ(cut->from, cut->to);
    EXPECT_EQ(full.count(), TeamAuditQueue::maxEvents);
    EXPECT_EQ(full.peek(1, SIZE_MAX), std::vector<TeamEventRow>{many[1]});

    full.clear();
    EXPECT_FALSE(fs::exists(full.filePath()));
    EXPECT_EQ(full.count(), 0);
    full.clear();
    EXPECT_EQ(full.trim(dateFromSeconds(now)), std::nullopt);
}

TEST(TeamAuditQueue, AnAppendFailsWhenItsFolderIsGoneOrTakenByAFile)
{
    TeamHome home;
    const fs::path folder = home.folder.path() / "spool";
    TeamAuditQueue queue(folder, Org);
    ASSERT_TRUE(queue.enqueue(row()));
    fs::remove_all(folder);
    EXPECT_FALSE(queue.enqueue(row()));
    EXPECT_EQ(queue.count(), 1);   // unchanged by the failure
    std::ofstream(folder) << "a file";
    TeamAuditQueue blocked(folder, Org);
    EXPECT_FALSE(blocked.enqueue(row()));
    EXPECT_TRUE(blocked.peek(10, SIZE_MAX).empty());
}

TEST(TeamAuditService, KindsAndPayloads)
{
    struct Kind { std::string kind; bool ok; };
    const Kind kinds[] = {{"session.open", true}, {"ai.context", true}, {"audit.gap", true}, {"a", true},
                          {"a1_b.c_2.d3", true}, {"Session.open", false}, {"a..b", false}, {".a", false},
                          {"a.", false}, {"1a", false}, {"a-b", false}, {"a\n", false},
                          {std::string(48, 'a'), true}, {std::string(49, 'a'), false}, {"", false}};
    AuditFixture f;
    for (const auto& c : kinds) {
        SCOPED_TRACE(c.kind);
        const int64_t before = f.queue->count();
        EXPECT_EQ(f.service->tryLog(c.kind, {}), c.ok);
        EXPECT_EQ(f.queue->count(), before + (c.ok ? 1 : 0));
    }

    f.secrets = {"s3cret"};
    const std::string long8001 = std::string(7999, 'a') + "\xc3\xa9" + "e\xcc\x81";   // 8,001 characters
    const std::string payload = f.service->buildPayload({{"v", JSONValue(9)},
                                                         {"command", JSONValue("echo s3cret")},
                                                         {"none", std::nullopt},
                                                         {"at", JSONValue("x")},
                                                         {"long", JSONValue(long8001)},
                                                         {"command", JSONValue("later s3cret")},
                                                         {"n", JSONValue(3)}});
    const JSONValue parsed = JSONValue::parse(payload);
    const auto& members = parsed.objectValue()->members;
    ASSERT_EQ(members.size(), 6u);
    EXPECT_EQ(members[0].key + members[1].key + members[2].key + members[3].key + members[4].key + members[5].key,
              "vatcommandnonelongn");
    EXPECT_EQ(members[0].value.text(), "1");
    EXPECT_EQ(members[1].value.stringValue(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(members[2].value.stringValue(), "later [removed]");
    EXPECT_TRUE(members[3].value.isNull());
    EXPECT_EQ(platform::Text::graphemeCount(*members[4].value.stringValue()), 8000u);
    EXPECT_EQ(members[4].value.stringValue(), std::string(7999, 'a') + "\xc3\xa9");

    // The row: the session, the payload's size, the epoch, and the envelope Python opens.
    const Guid session = Guid::random();
    f.clock.advance(0.0125);
    ASSERT_TRUE(f.service->log("session.open", session, {{"host", JSONValue("db s3cret")}}));
    const TeamEventRow logged = f.spooled().back();
    EXPECT_EQ(logged.sessionId, session);
    EXPECT_EQ(logged.deviceId, Device);
    EXPECT_EQ(logged.epoch, 1);
    EXPECT_EQ(logged.occurredAt, "2023-11-14T22:13:20.012Z");
    PythonCrypto py;
    const std::string opened = py.run("open-event", {py.file(orgKey().pkcs8), Org.description(), logged.id.description(),
                                                     py.file(std::string("session.open")), py.file(logged.payload)});
    EXPECT_EQ(opened, R"({"v":1,"at":"2023-11-14T22:13:20.012Z","host":"db [removed]"})");
    EXPECT_EQ(logged.sizeBytes, static_cast<int64_t>(opened.size()));
}

TEST(TeamAuditService, NothingIsWrittenWithoutAPolicyThatCanSeal)
{
    struct Case { const char* name; bool active; std::string audit; };
    const Case cases[] = {
        {"no policy", false, R"("enabled":true,"epoch":1,"keyId":"k1")"},
        {"audit off", true, R"("enabled":false,"epoch":1,"keyId":"k1")"},
        {"epoch 0", true, R"("enabled":true,"epoch":0,"keyId":"k1")"},
        {"no key id", true, R"("enabled":true,"epoch":1,"keyId":"")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuditFixture f(false);
        f.auditMembers = c.audit;
        if (c.active)
            f.policy->refresh();
        EXPECT_FALSE(f.service->canLog());
        EXPECT_FALSE(f.service->tryLog("ai.command", {}));
        EXPECT_FALSE(fs::exists(f.queue->filePath()));
    }
    AuditFixture empty(false);
    empty.api->onPolicyGet = [](const Guid&, const std::optional<std::string>&) {
        return JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description()
                                + "\",\"audit\":{\"enabled\":true,\"epoch\":1,\"keyId\":\"k\",\"publicKey\":\"\"}}");
    };
    empty.policy->refresh();
    EXPECT_FALSE(empty.service->tryLog("ai.command", {}));
    // A key that is not RSA-3072 cannot seal.
    AuditFixture wrongKey(false);
    wrongKey.api->onPolicyGet = [](const Guid&, const std::optional<std::string>&) {
        return JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description()
                                + "\",\"audit\":{\"enabled\":true,\"epoch\":1,\"keyId\":\"k\",\"publicKey\":\"AAAA\"}}");
    };
    wrongKey.policy->refresh();
    EXPECT_FALSE(wrongKey.service->tryLog("ai.command", {}));
    EXPECT_EQ(wrongKey.service->pending(), 0);
}

TEST(TeamAuditService, TheEnvelopeMayHoldAtMost140000Characters)
{
    AuditFixture f;
    // A payload whose sealed ciphertext fills the envelope to exactly 140,000 characters; the
    // key id's length makes the rest a whole number of base64 groups.
    std::string kid = "k";
    auto overhead = [&] {
        return TeamEnvelope{1, std::string(TeamEnvelope::algName), 1, kid, std::string(512, 'e'), std::string(16, 'i'),
                            std::string()}
            .toJson()
            .size();
    };
    while ((140'000 - overhead()) % 4 != 0)
        kid += "1";
    f.auditMembers = R"("enabled":true,"epoch":1,"keyId":")" + kid + "\"";
    ASSERT_TRUE(f.policy->refresh());
    const size_t payloadBytes = (140'000 - overhead()) / 4 * 3 - 16;
    TeamAuditService::Fields fields;
    while (f.service->buildPayload(fields).size() < payloadBytes)
        fields.push_back({"f" + std::to_string(10 + fields.size()), JSONValue(std::string(8000, 'a'))});
    const size_t over = f.service->buildPayload(fields).size() - payloadBytes;
    ASSERT_LT(over, 8000u);
    fields.back().second = JSONValue(std::string(8000 - over, 'a'));
    ASSERT_EQ(f.service->buildPayload(fields).size(), payloadBytes);
    ASSERT_TRUE(f.service->tryLog("ai.command", fields));
    EXPECT_EQ(f.spooled().back().payload.size(), 140'000u);
    // One character more in the key id: 140,001.
    f.auditMembers = R"("enabled":true,"epoch":1,"keyId":")" + kid + "x\"";
    f.policy->refresh();
    EXPECT_FALSE(f.service->tryLog("ai.command", fields));
    EXPECT_EQ(f.service->pending(), 1);
}

TEST(TeamAuditService, ASpoolPastItsLimitIsTrimmedAndTheGapReported)
{
    AuditFixture f;
    std::vector<TeamEventRow> rows;
    for (int i = 0; i < TeamAuditQueue::maxEvents; ++i)
        rows.push_back(row(TeamAuditService::timeText(dateFromSeconds(1'700'000'000.0 - 1000 + i * 0.001))));
    writeRows(f.queue->filePath(), rows);
    ASSERT_TRUE(f.service->tryLog("ai.command", {{"n", JSONValue(1)}}));
    EXPECT_EQ(f.queue->count(), TeamAuditQueue::maxEvents + 1);
    const auto kept = f.spooled();
    EXPECT_EQ(kept.front(), rows[1]);
    const TeamEventRow gap = kept.back();
    EXPECT_EQ(gap.kind, "audit.gap");
    PythonCrypto py;
    const JSONValue report = JSONValue::parse(py.run("open-event", {py.file(orgKey().pkcs8), Org.description(),
                                                                    gap.id.description(), py.file(std::string("audit.gap")),
                                                                    py.file(gap.payload)}));
    EXPECT_EQ(report.find("dropped")->intValue(), 1);
    EXPECT_EQ(report.find("from")->stringValue(), "2023-11-14T21:56:40.0000000+00:00");
    EXPECT_EQ(report.find("from")->stringValue(), report.find("to")->stringValue());
    // The gap report made it 50,001 lines again, so the next event trims two.
    ASSERT_TRUE(f.service->tryLog("ai.command", {}));
    const auto again = f.spooled();
    EXPECT_EQ(again.front(), rows[3]);
    EXPECT_EQ(again.back().kind, "audit.gap");
    EXPECT_EQ(f.queue->count(), TeamAuditQueue::maxEvents + 1);
}

TEST(TeamAuditService, FlushSendsBatchesAndStopsWhereItMust)
{
    AuditFixture f;
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(f.service->tryLog("ai.command", {{"i", JSONValue(i)}}));
    std::vector<size_t> sizes;
    f.api->onUploadEvents = [&](const std::vector<TeamEventRow>& rows) { sizes.push_back(rows.size()); };
    EXPECT_EQ(f.service->flush(), 250);
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(f.service->pending(), 0);
    EXPECT_EQ(f.service->lastUploaded(), f.clock.now());
    EXPECT_EQ(fileLines(f.queue->filePath()).size(), 0u);

    struct Stop { const char* name; std::function<void()> fail; };
    const Stop stops[] = {
        {"401", [] { throw refusal("JWT expired", 401); }},
        {"503", [] { throw refusal("unavailable", 503); }},
        {"offline", [] { throw offlineError(); }},
        {"another refusal", [] { throw refusal("permission denied for table team_audit_events", 403); }},
        {"not the backend's error", [] { throw std::runtime_error("odd"); }},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        for (int i = 0; i < 150; ++i)
            f.service->tryLog("ai.command", {});
        int calls = 0;
        f.api->onUploadEvents = [&](const std::vector<TeamEventRow>&) {
            if (++calls == 2)
                stop.fail();
        };
        EXPECT_EQ(f.service->flush(), 100);
        EXPECT_EQ(f.service->pending(), 50);
        EXPECT_EQ(calls, 2);
        f.api->onUploadEvents = nullptr;
        EXPECT_EQ(f.service->flush(), 50);
    }
}

TEST(TeamAuditService, ARefusedBatchIsRetriedRowByRow)
{
    AuditFixture f;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(f.service->tryLog("ai.command", {}));
    const auto rows = f.spooled();
    std::vector<std::string> sent;
    f.api->onUploadEvents = [&](const std::vector<TeamEventRow>& batch) {
        if (batch.size() > 1)
            throw refusal("unknown_epoch");
        const size_t index = static_cast<size_t>(std::find(rows.begin(), rows.end(), batch[0]) - rows.begin());
        sent.push_back(std::to_string(index));
        if (index == 1)
            throw refusal("event_time_out_of_range");
        if (index == 3)
            throw refusal("busy", 500);
    };
    const auto lastUploaded = f.service->lastUploaded();
    EXPECT_EQ(f.service->flush(), 2);
    EXPECT_EQ(sent, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(f.spooled(), (std::vector<TeamEventRow>{rows[3], rows[4]}));
    EXPECT_EQ(f.service->lastUploaded(), lastUploaded);
}

TEST(TeamAuditService, ASecondFlushWhileOneRunsReturnsAtOnce)
{
    AuditFixture f;
    ASSERT_TRUE(f.service->tryLog("ai.command", {}));
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    f.api->onUploadEvents = [&](const std::vector<TeamEventRow>&) {
        entered.set_value();
        released.wait();
    };
    auto first = std::async(std::launch::async, [&] { return f.service->flush(); });
    entered.get_future().wait();
    EXPECT_EQ(f.service->flush(), 0);
    EXPECT_EQ(f.service->pending(), 1);
    release.set_value();
    EXPECT_EQ(first.get(), 1);
}

TEST(TeamAuditService, ALoggedEventReachesTheBackendMaskedAndSealed)
{
    testsupport::Backend backend;
    auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto answer = client->send("POST", "/auth/v1/signup",
                                     JSONValue::obj({{"email", "ann@example.test"}, {"password", "correct horse"}}));
    const auto session = client->setSession(data::SupabaseClient::parseSession(*answer));
    const std::string org = client->rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    backend.sql("insert into public.team_settings (org_id, audit_enabled) values (%s, true)", "[\"" + org + "\"]");
    backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'k1', %s)",
                "[\"" + org + "\",\"" + orgKey().spki + "\"]");

    TeamHome home;
    auto api = std::make_shared<SupabaseTeamApi>(client);
    auto policy = std::make_shared<TeamPolicyService>(api, home.store, *Guid::parse(session.user.id), *Guid::parse(org));
    ASSERT_TRUE(policy->refresh()) << policy->lastError().value_or("");
    auto queue = std::make_shared<TeamAuditQueue>(home.folder.path(), *Guid::parse(org));
    TeamAuditService service(policy, queue, api, Device, {}, [] { return std::vector<std::string>{"pa55word"}; });
    ASSERT_TRUE(service.tryLog("command", {{"text", JSONValue("mysql -p pa55word")}}, Guid::random()));
    ASSERT_TRUE(service.tryLog("session.close", {{"durationMs", JSONValue(1200)}}));
    EXPECT_EQ(service.flush(), 2);
    EXPECT_EQ(service.pending(), 0);
    EXPECT_EQ(service.flush(), 0);

    const JSONValue stored = JSONValue::parse(
        backend.sql("select id, kind, payload, size_bytes from public.team_audit_events where kind = 'command'"));
    ASSERT_EQ(stored.arrayValue()->size(), 1u);
    const JSONValue& event = stored.arrayValue()->front();
    PythonCrypto py;
    const std::string opened = py.run("open-event", {py.file(orgKey().pkcs8), org, *event.find("id")->stringValue(),
                                                     py.file(std::string("command")),
                                                     py.file(*event.find("payload")->stringValue())});
    EXPECT_NE(opened.find("\"text\":\"mysql -p [removed]\""), std::string::npos) << opened;
    EXPECT_EQ(opened.find("pa55word"), std::string::npos);
    EXPECT_EQ(event.find("size_bytes")->intValue(), static_cast<int64_t>(opened.size()));
}

// A plain member may add events but not read them, so nothing of the upload may depend on
// reading rows back; a resent row already stored must still leave the spool.
TEST(TeamAuditService, AMembersEventsLeaveTheSpoolAndOnlyAdministratorsReadThem)
{
    testsupport::Backend backend;
    struct Person {
        std::shared_ptr<data::SupabaseClient> client;
        Guid id;
    };
    const auto signUp = [&](const std::string& email) {
        auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto answer = client->send("POST", "/auth/v1/signup",
                                         JSONValue::obj({{"email", email}, {"password", "correct horse"}}));
        const auto session = client->setSession(data::SupabaseClient::parseSession(*answer));
        return Person{client, *Guid::parse(session.user.id)};
    };
    const Person ann = signUp("ann@example.test");
    const Person bob = signUp("bob@example.test");
    const std::string org = ann.client->rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'operator')",
                "[\"" + org + "\",\"" + bob.id.description() + "\"]");
    backend.sql("insert into public.team_settings (org_id, audit_enabled) values (%s, true)", "[\"" + org + "\"]");
    backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'k1', %s)",
                "[\"" + org + "\",\"" + orgKey().spki + "\"]");

    TeamHome home;
    auto api = std::make_shared<SupabaseTeamApi>(bob.client);
    auto policy = std::make_shared<TeamPolicyService>(api, home.store, bob.id, *Guid::parse(org));
    ASSERT_TRUE(policy->refresh()) << policy->lastError().value_or("");
    auto queue = std::make_shared<TeamAuditQueue>(home.folder.path(), *Guid::parse(org));
    TeamAuditService service(policy, queue, api, Device);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(service.tryLog("ai.command", {{"i", JSONValue(i)}}));
    EXPECT_EQ(service.flush(), 3);
    EXPECT_EQ(service.pending(), 0);

    // A batch whose answer was lost: its first row is on the backend and still in the spool.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(service.tryLog("session.close", {{"i", JSONValue(i)}}));
    api->uploadEvents({queue->peek(1, SIZE_MAX).front()});
    EXPECT_EQ(service.flush(), 3);
    EXPECT_EQ(service.pending(), 0);

    const auto stored = ann.client->select<JSONValue>("team_audit_events", "select=id,user_id");
    ASSERT_EQ(stored.size(), 6u);
    for (const JSONValue& row : stored)
        EXPECT_EQ(row.find("user_id")->stringValue(), bob.id.description());
    EXPECT_TRUE(bob.client->select<JSONValue>("team_audit_events", "select=id").empty());
}
