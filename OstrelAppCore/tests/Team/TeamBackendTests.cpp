// The team's backend operations through SupabaseTeamApi against the stand-in of the hosted
// backend: what each call sends, what the procedures answer, and the access rules that keep
// members, organisations and devices apart.

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamPolicy.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Crypto.h"

#include "TeamFixtures.h"
#include "WorkspaceFixture.h"
#include "testsupport/Backend.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using data::Guid;
using data::JSONValue;
using data::SupabaseClient;
using data::SupabaseConfig;
using data::SupabaseError;
using testsupport::Backend;

namespace {

struct Member {
    std::shared_ptr<SupabaseClient> client;
    std::string id;
    SupabaseTeamApi api;
};

Member signUp(Backend& backend, const std::string& email)
{
    auto client = std::make_shared<SupabaseClient>(SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto answer = client->send("POST", "/auth/v1/signup",
                                     JSONValue::obj({{"email", email}, {"password", "correct horse"}}));
    const auto session = client->setSession(SupabaseClient::parseSession(*answer));
    return Member{client, session.user.id, SupabaseTeamApi(client)};
}

SupabaseError failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SupabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "the call was not refused";
    return SupabaseError("none");
}

// A new organisation with `owner` as its owner.
std::string organisation(Member& owner)
{
    return owner.client->rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
}

void addMember(Backend& backend, const std::string& org, const Member& member, const std::string& role)
{
    backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, %s)",
                "[\"" + org + "\",\"" + member.id + "\",\"" + role + "\"]");
}

size_t rows(const Backend& backend, const std::string& query)
{
    const JSONValue answer = JSONValue::parse(backend.sql(query));
    return answer.arrayValue()->size();
}

const testsupport::HttpExchange& last(const std::vector<testsupport::HttpExchange>& requests)
{
    return requests.back();
}

std::string someKey()
{
    return platform::Crypto::base64(platform::Crypto::randomBytes(91));
}

TeamEventRow event(const std::string& org, int64_t epoch = 1, std::string at = "")
{
    if (at.empty()) {
        // Now, in the event time form.
        const std::string now = data::Timestamp::now().roundTripText();
        at = now.substr(0, 23) + "Z";
    }
    return TeamEventRow{*Guid::parse(org), Guid::random(), Guid::random(), at, "ai.command", std::nullopt, 12, epoch,
                        "{\"v\":1}"};
}

} // namespace

TEST(TeamBackend, ThePolicyAnswerFollowsTheCallersMembership)
{
    Backend backend;
    Member ann = signUp(backend, "ann@example.test");
    Member bob = signUp(backend, "bob@example.test");
    Member eve = signUp(backend, "eve@example.test");
    const std::string org = organisation(ann);
    const Guid orgId = *Guid::parse(org);
    addMember(backend, org, bob, "readonly");
    const std::string auditKey = someKey(), signKey = someKey();
    backend.sql("insert into public.team_settings (org_id, poll_seconds, ai, audit_enabled, record_sessions) "
                "values (%s, 120, '{\"version\":3,\"defaultAction\":\"allow\"}', true, true)",
                "[\"" + org + "\"]");
    backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'old', %s), "
                "(%s, 2, 'k2', %s)",
                "[\"" + org + "\",\"" + someKey() + "\",\"" + org + "\",\"" + auditKey + "\"]");
    const std::string group = JSONValue::parse(backend.sql("insert into public.groups (org_id, name) values (%s, 'Ops') "
                                                           "returning id", "[\"" + org + "\"]"))
                                  .arrayValue()->front().find("id")->stringValue().value();
    backend.sql("insert into public.group_members (group_id, user_id) values (%s, %s)",
                "[\"" + group + "\",\"" + bob.id + "\"]");
    const std::string item = Guid::random().description();
    backend.sql("insert into public.team_grants (org_id, item_kind, item_id, label, group_id, rights) "
                "values (%s, 'client', %s, 'db1', %s, '{connect,tunnel}')",
                "[\"" + org + "\",\"" + item + "\",\"" + group + "\"]");
    backend.sql("insert into public.team_grants (org_id, item_kind, item_id, label, user_id, rights) "
                "values (%s, 'client', %s, 'x', %s, '{edit}')",
                "[\"" + org + "\",\"" + item + "\",\"" + ann.id + "\"]");
    backend.sql("insert into public.team_admin_sign_keys (org_id, user_id, public_key) values (%s, %s, %s)",
                "[\"" + org + "\",\"" + ann.id + "\",\"" + signKey + "\"]");

    backend.forgetRequests();
    const JSONValue first = bob.api.policyGet(orgId, std::nullopt);
    const auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(last(sent).path, "/rest/v1/rpc/team_policy_get");
    EXPECT_EQ(last(sent).body, "{\"p_org\":\"" + org + "\"}");
    EXPECT_EQ(last(sent).header("Authorization"), "Bearer " + bob.client->session()->accessToken);

    const auto policy = TeamPolicy::parse(first);
    ASSERT_TRUE(policy) << first.text();
    EXPECT_EQ(policy->orgId, orgId);
    EXPECT_EQ(policy->role, "readonly");
    EXPECT_TRUE(policy->isReadOnly());
    EXPECT_EQ(policy->pollSeconds, 120);
    EXPECT_EQ(policy->roleDefaultRights, (std::vector<std::string>{"view", "connect", "files.read"}));
    ASSERT_EQ(policy->groups.size(), 1u);
    EXPECT_EQ(policy->groups[0].name, "Ops");
    // Only the grant given to bob's group reaches bob.
    ASSERT_EQ(policy->grants.size(), 1u);
    EXPECT_EQ(policy->grants[0], (TeamGrant{"client", *Guid::parse(item), "db1", {"connect", "tunnel"}}));
    EXPECT_EQ(policy->ai.version, 3);
    EXPECT_EQ(policy->ai.defaultAction, TeamAction::Allow);
    EXPECT_TRUE(policy->audit.canSeal());
    EXPECT_EQ(policy->audit.epoch, 2);
    EXPECT_EQ(policy->audit.keyId, "k2");
    EXPECT_EQ(policy->audit.publicKey, auditKey);
    EXPECT_EQ(policy->audit.fingerprint, adminKeyFingerprint(auditKey));
    ASSERT_EQ(policy->adminSignKeys.size(), 1u);
    EXPECT_EQ(policy->adminSignKeys[0].userId, *Guid::parse(ann.id));
    EXPECT_EQ(policy->adminSignKeys[0].fingerprint, adminKeyFingerprint(signKey));
    ASSERT_TRUE(policy->adminSignKeys[0].createdAt);
    EXPECT_LT(std::abs(secondsSinceEpoch(policy->serverTime) - secondsSinceEpoch(teamNow())), 300.0);
    EXPECT_FALSE(policy->etag.empty());

    // The held etag gives "unchanged" until something in bob's document changes.
    EXPECT_EQ(bob.api.policyGet(orgId, policy->etag).find("status")->stringValue(), "unchanged");
    EXPECT_NE(bob.api.policyGet(orgId, policy->etag).find("serverTime"), nullptr);
    EXPECT_EQ(bob.api.policyGet(orgId, "stale").find("status")->stringValue(), "ok");
    backend.sql("update public.team_settings set ai = '{\"version\":4}' where org_id = %s", "[\"" + org + "\"]");
    const auto changed = TeamPolicy::parse(bob.api.policyGet(orgId, policy->etag));
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->etag, policy->etag);
    EXPECT_EQ(changed->ai.version, 4);

    // Each member gets their own document; an outsider and a suspended member get neither.
    const auto owners = TeamPolicy::parse(ann.api.policyGet(orgId, std::nullopt));
    ASSERT_TRUE(owners);
    EXPECT_TRUE(owners->admin);
    EXPECT_EQ(owners->grants.size(), 1u);
    EXPECT_EQ(owners->grants[0].rights, std::vector<std::string>{"edit"});
    EXPECT_EQ(eve.api.policyGet(orgId, std::nullopt).find("status")->stringValue(), "not_member");
    backend.sql("update public.org_members set suspended = true where user_id = %s", "[\"" + bob.id + "\"]");
    const JSONValue suspended = bob.api.policyGet(orgId, policy->etag);
    EXPECT_EQ(suspended.find("status")->stringValue(), "suspended");
    EXPECT_EQ(suspended.find("grants"), nullptr);
    // The tables behind the document are the administrators' alone.
    for (const char* table : {"team_settings", "team_grants", "team_audit_keys", "team_admin_sign_keys"}) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(eve.client->select<JSONValue>(table, "select=*").empty());
        EXPECT_EQ(ann.client->select<JSONValue>(table, "select=*").empty(), false);
    }
    // Without a session the procedure refuses.
    SupabaseClient nobody(SupabaseConfig(backend.url(), backend.publishableKey()));
    EXPECT_EQ(failureOf([&] { nobody.rpcAnon("team_policy_get", JSONValue::obj({{"p_org", org}})); }).status(), 401);
}

// An organisation whose administrators set nothing leaves its members unmanaged; each thing an
// administrator can set brings the whole document back, AI rules or not. Once a member held
// the policy, its going is a policy withheld, not the member let go.
TEST(TeamBackend, AnOrganisationThatSetsNothingAnswersWithoutAPolicy)
{
    Backend backend;
    Member ann = signUp(backend, "ann@example.test");
    Member bob = signUp(backend, "bob@example.test");
    const std::string org = organisation(ann);
    const Guid orgId = *Guid::parse(org);
    addMember(backend, org, bob, "admin");
    const std::string orgs = "[\"" + org + "\"]";

    for (Member* member : {&ann, &bob}) {
        const JSONValue answer = member->api.policyGet(orgId, std::nullopt);
        EXPECT_EQ(answer.find("status")->stringValue(), "none") << answer.text();
        EXPECT_FALSE(TeamPolicy::parse(answer));
        EXPECT_EQ(answer.find("grants"), nullptr);
    }
    core::testing::TeamHome home;
    TeamPolicyService service(std::make_shared<SupabaseTeamApi>(ann.client), home.store, *Guid::parse(ann.id), orgId);
    ASSERT_TRUE(service.refresh()) << service.lastError().value_or("");
    EXPECT_EQ(service.state(), TeamState::Unknown);
    EXPECT_EQ(service.decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Allow, TeamReason::Unmanaged}));

    struct Case { const char* name; std::string set, undo; };
    const Case cases[] = {
        {"a settings row", "insert into public.team_settings (org_id) values (%s)",
         "delete from public.team_settings where org_id = %s"},
        {"a grant", "insert into public.team_grants (org_id, item_kind, item_id, user_id, rights) "
                    "values (%s, 'client', gen_random_uuid(), '" + ann.id + "', '{edit}')",
         "delete from public.team_grants where org_id = %s"},
        {"a signing key", "insert into public.team_admin_sign_keys (org_id, user_id, public_key) values (%s, '" + ann.id
                              + "', '" + someKey() + "')",
         "delete from public.team_admin_sign_keys where org_id = %s"},
        {"a member with narrower rights", "update public.org_members set role = 'operator' where org_id = %s and user_id = '"
                                              + bob.id + "'",
         "update public.org_members set role = 'admin' where org_id = %s and user_id = '" + bob.id + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.sql(c.set, orgs);
        const auto policy = TeamPolicy::parse(ann.api.policyGet(orgId, std::nullopt));
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->ai, AiPolicy::builtIn());
        ASSERT_TRUE(service.refresh());
        EXPECT_EQ(service.state(), TeamState::Active);
        EXPECT_EQ(service.decide(std::nullopt, "codex", "ls"), (TeamDecision{TeamAction::Deny, TeamReason::BuiltIn}));
        backend.sql(c.undo, orgs);
        EXPECT_FALSE(service.refresh());
        EXPECT_EQ(service.state(), TeamState::Active);
        EXPECT_TRUE(service.isManaged());
        EXPECT_NE(service.lastError().value_or("").find("sent no policy"), std::string::npos);
    }

    // A suspended member of an organisation that sets nothing is told of the suspension, not
    // left unmanaged: it is weighed before what the organisation sets.
    backend.sql("update public.org_members set suspended = true where org_id = %s and user_id = '" + bob.id + "'", orgs);
    const JSONValue suspended = bob.api.policyGet(orgId, std::nullopt);
    EXPECT_EQ(suspended.find("status")->stringValue(), "suspended") << suspended.text();
    EXPECT_EQ(ann.api.policyGet(orgId, std::nullopt).find("status")->stringValue(), "none");
}

TEST(TeamBackend, AuditBatchesAreStoredOnceAndOnlyForTheMembersOrganisation)
{
    Backend backend;
    Member ann = signUp(backend, "ann@example.test");
    Member eve = signUp(backend, "eve@example.test");
    const std::string org = organisation(ann);
    const std::string eveOrg = organisation(eve);
    backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'k', %s)",
                "[\"" + org + "\",\"" + someKey() + "\"]");

    TeamEventRow withSession = event(org);
    withSession.sessionId = Guid::random();
    const std::vector<TeamEventRow> batch = {event(org), withSession, event(org)};
    backend.forgetRequests();
    ann.api.uploadEvents(batch);
    // An answer lost and the batch sent again: refused whole as a duplicate, nothing stored twice.
    const auto again = failureOf([&] { ann.api.uploadEvents(batch); });
    EXPECT_EQ(again.status(), 409);
    EXPECT_EQ(again.code(), "23505");
    const auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/rest/v1/team_audit_events");
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].header("Prefer"), "return=minimal");
    JSONValue::Array bodies;
    for (const auto& row : batch)
        bodies.push_back(row.json());
    EXPECT_EQ(sent[0].body, JSONValue(bodies).text());
    const JSONValue stored = JSONValue::parse(
        backend.sql("select id, session_id, user_id from public.team_audit_events order by received_at, id"));
    ASSERT_EQ(stored.arrayValue()->size(), 3u);
    EXPECT_EQ(rows(backend, "select 1 from public.team_audit_events where session_id = '"
                                + withSession.sessionId->description() + "'"),
              1u);
    for (const JSONValue& row : *stored.arrayValue())
        EXPECT_EQ(row.find("user_id")->stringValue(), ann.id);

    // The two refusals a device gives a row up for, word for word.
    EXPECT_EQ(failureOf([&] { ann.api.uploadEvents({event(org, 9)}); }).message(), "unknown_epoch");
    EXPECT_EQ(failureOf([&] { ann.api.uploadEvents({event(org, 1, "2001-01-01T00:00:00.000Z")}); }).message(),
              "event_time_out_of_range");
    // Nobody writes into an organisation they do not belong to.
    const auto outsider = failureOf([&] { eve.api.uploadEvents({event(org)}); });
    EXPECT_EQ(outsider.status(), 403);
    EXPECT_EQ(outsider.code(), "42501");
    EXPECT_EQ(failureOf([&] { ann.api.uploadEvents({event(eveOrg)}); }).code(), "42501");
    // Members do not read the log back; its administrators do.
    EXPECT_TRUE(eve.client->select<JSONValue>("team_audit_events", "select=id").empty());
    EXPECT_EQ(ann.client->select<JSONValue>("team_audit_events", "select=id").size(), 3u);
}

TEST(TeamBackend, RecordingsTheirChunksAndObjects)
{
    Backend backend;
    Member ann = signUp(backend, "ann@example.test");
    Member bob = signUp(backend, "bob@example.test");
    Member eve = signUp(backend, "eve@example.test");
    const std::string org = organisation(ann);
    addMember(backend, org, bob, "operator");
    const Guid orgId = *Guid::parse(org);
    TeamRecordingStart start{Guid::random(), orgId, Guid::random(), std::nullopt, 2, "{\"v\":1}",
                             "2024-05-01T10:00:00.000Z"};

    EXPECT_EQ(failureOf([&] { bob.api.startRecording(start); }).message(), "recording_disabled");
    backend.sql("insert into public.team_settings (org_id, record_sessions) values (%s, true)", "[\"" + org + "\"]");
    backend.forgetRequests();
    bob.api.startRecording(start);
    auto sent = backend.requests();
    EXPECT_EQ(last(sent).path, "/rest/v1/team_recordings");
    EXPECT_EQ(last(sent).query, "");
    EXPECT_EQ(last(sent).header("Prefer"), "return=minimal");
    EXPECT_EQ(last(sent).body, start.json().text());
    EXPECT_EQ(last(sent).body.find("session_id"), std::string::npos);
    EXPECT_EQ(failureOf([&] { bob.api.startRecording(start); }).status(), 409);

    const Bytes chunk = {0, 1, 2, 250, 255};
    bob.api.uploadChunk(orgId, start.id, 12, chunk);
    sent = backend.requests();
    EXPECT_EQ(last(sent).path, "/storage/v1/object/team-recordings/" + org + "/" + start.id.description() + "/12.bin");
    EXPECT_EQ(last(sent).header("x-upsert"), "false");
    EXPECT_EQ(last(sent).header("Content-Type"), "application/octet-stream");
    const JSONValue object = JSONValue::parse(backend.sql(
        "select data from storage.objects where bucket_id = 'team-recordings' and name = %s",
        "[\"" + SupabaseTeamApi::chunkPath(orgId, start.id, 12) + "\"]"));
    ASSERT_EQ(object.arrayValue()->size(), 1u);
    EXPECT_EQ(object.arrayValue()->front().find("data")->stringValue(), platform::Crypto::base64(chunk));
    EXPECT_EQ(failureOf([&] { bob.api.uploadChunk(orgId, start.id, 12, chunk); }).status(), 409);
    EXPECT_EQ(failureOf([&] { eve.api.uploadChunk(orgId, start.id, 13, chunk); }).status(), 403);

    bob.api.addChunkRow(start.id, 12, 5);
    sent = backend.requests();
    EXPECT_EQ(last(sent).path, "/rest/v1/team_recording_chunks");
    EXPECT_EQ(last(sent).body, "{\"recording_id\":\"" + start.id.description() + "\",\"idx\":12,\"size_bytes\":5}");
    EXPECT_EQ(last(sent).header("Prefer"), "return=minimal");
    EXPECT_EQ(failureOf([&] { bob.api.addChunkRow(start.id, 12, 5); }).status(), 409);
    // Another person's recording takes no chunks and does not close.
    const auto stranger = failureOf([&] { eve.api.addChunkRow(start.id, 13, 5); });
    EXPECT_EQ(stranger.code(), "42501");
    EXPECT_EQ(stranger.message(), "not_found");
    EXPECT_EQ(failureOf([&] { ann.api.closeRecording(start.id, "closed"); }).message(), "not_found");
    EXPECT_EQ(failureOf([&] { eve.api.startRecording({Guid::random(), orgId, Guid::random(), std::nullopt, 2, "k", "t"}); })
                  .code(),
              "42501");

    bob.api.closeRecording(start.id, "closed");
    sent = backend.requests();
    EXPECT_EQ(last(sent).path, "/rest/v1/rpc/team_recording_close");
    EXPECT_EQ(last(sent).body, "{\"p_recording\":\"" + start.id.description() + "\",\"p_status\":\"closed\"}");
    EXPECT_EQ(rows(backend, "select 1 from public.team_recordings where status = 'closed'"), 1u);
    EXPECT_EQ(failureOf([&] { bob.api.closeRecording(start.id, "aborted"); }).message(), "recording_not_open");
    EXPECT_EQ(failureOf([&] { bob.api.addChunkRow(start.id, 13, 5); }).message(), "recording_closed");
    EXPECT_EQ(failureOf([&] { bob.api.closeRecording(Guid::random(), "closed"); }).message(), "not_found");
    // The organisation's administrators see what was recorded.
    EXPECT_EQ(ann.client->select<JSONValue>("team_recording_chunks", "select=idx").size(), 1u);
}

TEST(TeamBackend, DevicesPollAndAcknowledgeOnlyWithTheirOwnToken)
{
    Backend backend;
    Member ann = signUp(backend, "ann@example.test");
    Member bob = signUp(backend, "bob@example.test");
    const std::string org = organisation(ann);
    addMember(backend, org, bob, "operator");
    const Guid device = Guid::random(), otherDevice = Guid::random();
    const std::string token = "tok-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(20));

    backend.forgetRequests();
    bob.api.registerPollToken(device, token);
    auto sent = backend.requests();
    EXPECT_EQ(last(sent).body, "{\"p_device\":\"" + device.description() + "\",\"p_token\":\"" + token + "\"}");
    EXPECT_TRUE(last(sent).header("Authorization"));
    // Only a hash of the token is kept.
    const JSONValue stored = JSONValue::parse(backend.sql("select token_hash from public.team_devices"));
    ASSERT_EQ(stored.arrayValue()->size(), 1u);
    EXPECT_EQ(stored.arrayValue()->front().find("token_hash")->stringValue(),
              platform::Crypto::base64(platform::Crypto::sha256(asBytes(token))));
    EXPECT_EQ(failureOf([&] { ann.api.registerPollToken(device, token + "x"); }).message(), "device_taken");
    EXPECT_EQ(failureOf([&] { bob.api.registerPollToken(device, "short"); }).message(), "bad_token");

    SupabaseTeamApi anonymous(
        std::make_shared<SupabaseClient>(SupabaseConfig(backend.url(), backend.publishableKey())));
    backend.forgetRequests();
    const JSONValue empty = anonymous.devicePoll(device, token);
    sent = backend.requests();
    EXPECT_EQ(last(sent).path, "/rest/v1/rpc/team_device_poll");
    EXPECT_EQ(last(sent).header("Authorization"), std::nullopt);
    EXPECT_EQ(last(sent).header("apikey"), backend.publishableKey());
    EXPECT_EQ(empty.text(), "{\"pollSeconds\":300,\"commands\":[]}");

    const std::string key = JSONValue::parse(backend.sql(
        "insert into public.team_admin_sign_keys (org_id, user_id, public_key) values (%s, %s, %s) returning id",
        "[\"" + org + "\",\"" + ann.id + "\",\"" + someKey() + "\"]")).arrayValue()->front().find("id")->stringValue().value();
    auto command = [&](const Guid& target) {
        return JSONValue::parse(backend.sql(
            "insert into public.team_device_commands (org_id, target_user_id, target_device_id, issued_at, nonce, "
            "signature, expires_at, issued_by, sign_key_id) values (%s, %s, %s, '2024-05-01T10:00:00Z', 'n', 's', "
            "now() + interval '1 day', %s, %s) returning id",
            "[\"" + org + "\",\"" + bob.id + "\",\"" + target.description() + "\",\"" + ann.id + "\",\"" + key + "\"]"))
            .arrayValue()->front().find("id")->stringValue().value();
    };
    const std::string mine = command(device);
    const std::string theirs = command(otherDevice);
    backend.sql("insert into public.team_settings (org_id, poll_seconds) values (%s, 90)", "[\"" + org + "\"]");
    const JSONValue polled = anonymous.devicePoll(device, token);
    EXPECT_EQ(polled.find("pollSeconds")->intValue(), 90);
    const auto* commands = polled.find("commands")->arrayValue();
    ASSERT_EQ(commands->size(), 1u);
    const JSONValue& listed = commands->front();
    EXPECT_EQ(listed.find("id")->stringValue(), mine);
    EXPECT_EQ(listed.find("targetDeviceId")->stringValue(), device.description());
    EXPECT_EQ(listed.find("issuedAt")->stringValue(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(listed.find("issuer")->find("userId")->stringValue(), ann.id);
    EXPECT_EQ(listed.find("issuer")->find("isAdminNow")->boolValue(), true);
    EXPECT_EQ(listed.find("issuer")->find("signKeyId")->stringValue(), key);

    // A wrong token, another device's id with this token, or no registration at all: refused.
    for (const auto& [id, presented] : {std::pair{device, token + "x"}, std::pair{otherDevice, token},
                                         std::pair{Guid::random(), std::string()}}) {
        EXPECT_EQ(failureOf([&] { anonymous.devicePoll(id, presented); }).status(), 401);
        EXPECT_EQ(failureOf([&] { anonymous.deviceAck(id, presented, *Guid::parse(mine), "wiped", ""); }).status(), 401);
    }
    EXPECT_EQ(failureOf([&] { anonymous.deviceAck(device, token, *Guid::parse(theirs), "wiped", ""); }).message(),
              "unknown_command");
    EXPECT_EQ(failureOf([&] { anonymous.deviceAck(device, token, *Guid::parse(mine), "done", ""); }).message(),
              "bad_result");

    // "deferred" keeps the command listed; a final word ends it.
    backend.forgetRequests();
    anonymous.deviceAck(device, token, *Guid::parse(mine), "deferred", "Waiting.");
    sent = backend.requests();
    EXPECT_EQ(last(sent).body, "{\"p_device\":\"" + device.description() + "\",\"p_token\":\"" + token
                                   + "\",\"p_command\":\"" + mine + "\",\"p_result\":\"deferred\",\"p_detail\":\"Waiting.\"}");
    EXPECT_EQ(last(sent).header("Authorization"), std::nullopt);
    EXPECT_EQ(anonymous.devicePoll(device, token).find("commands")->arrayValue()->size(), 1u);
    anonymous.deviceAck(device, token, *Guid::parse(mine), "wiped", "");
    EXPECT_TRUE(anonymous.devicePoll(device, token).find("commands")->arrayValue()->empty());
    EXPECT_EQ(rows(backend, "select 1 from public.team_device_acks"), 2u);
    // Nobody but the organisation's administrators reads the commands or the devices.
    EXPECT_TRUE(bob.client->select<JSONValue>("team_device_commands", "select=id").empty());
    EXPECT_TRUE(bob.client->select<JSONValue>("team_devices", "select=device_id").empty());
}

TEST(TeamBackend, OnlyASingleSignOnSessionClaimsItsDomainsOrganisation)
{
    Backend backend;
    Member ann = signUp(backend, "ann@example.test");
    const std::string org = organisation(ann);
    backend.addSsoDomain("acme.test", org, true);
    Member byPassword = signUp(backend, "pat@acme.test");
    backend.forgetRequests();
    byPassword.api.claimSsoMembership();
    EXPECT_EQ(backend.requests().back().body, "{}");
    EXPECT_EQ(rows(backend, "select 1 from public.org_members where user_id = '" + byPassword.id + "'"), 0u);

    auto sso = std::make_shared<SupabaseClient>(SupabaseConfig(backend.url(), backend.publishableKey()));
    sso->setSession(SupabaseClient::parseSession(JSONValue::parse(backend.openSession("pat@acme.test", "sso/saml"))));
    SupabaseTeamApi ssoApi(sso);
    ssoApi.claimSsoMembership();
    ssoApi.claimSsoMembership();
    const JSONValue member = JSONValue::parse(
        backend.sql("select role from public.org_members where user_id = %s", "[\"" + byPassword.id + "\"]"));
    ASSERT_EQ(member.arrayValue()->size(), 1u);
    EXPECT_EQ(member.arrayValue()->front().find("role")->stringValue(), "operator");
    EXPECT_EQ(ssoApi.policyGet(*Guid::parse(org), std::nullopt).find("status")->stringValue(), "ok");
}

namespace {

// What the team hub gives the workspace, over the policy service alone.
struct PolicyRights : TeamRights {
    explicit PolicyRights(std::shared_ptr<TeamPolicyService> s) : service(std::move(s)) {}
    std::shared_ptr<TeamPolicyService> service;
    Guid orgId() const override { return service->orgId(); }
    bool isMember() const override { return service->isManaged(); }
    bool isReadOnly() const override { return service->isReadOnly(); }
    bool canUseShared(std::string_view kind, const Guid& id, std::string_view right) const override
    {
        return service->canUseShared(kind, id, right);
    }
    bool grants(std::string_view kind, const Guid& id) const override { return service->hasGrant(kind, id); }
};

std::string refusalOf(const std::function<void()>& change)
{
    try {
        change();
    } catch (const SupabaseError& e) {
        return e.message();
    }
    return "";
}

} // namespace

TEST(TeamBackend, AWorkspaceRefusesTheSharedChangesTheFetchedPolicyWithholds)
{
    Backend backend;
    Member ann = signUp(backend, "ann@example.test");
    Member bob = signUp(backend, "bob@example.test");
    const std::string org = organisation(ann);
    const Guid orgId = *Guid::parse(org);
    addMember(backend, org, bob, "readonly");

    core::testing::TeamHome teamHome;
    auto service = std::make_shared<TeamPolicyService>(std::make_shared<SupabaseTeamApi>(bob.client), teamHome.store,
                                                       *Guid::parse(bob.id), orgId);
    ASSERT_TRUE(service->refresh()) << service->lastError().value_or("");
    ASSERT_EQ(service->state(), TeamState::Active);

    core::testing::VaultHome home(data::Org{orgId, "Acme", *Guid::parse(ann.id), data::Timestamp::now()}, "readonly");
    Workspace& ws = *home.ws;
    ws.team = std::make_shared<PolicyRights>(service);
    ws.saveSnippet(std::nullopt, "deploy", "make deploy", "");
    ws.saveSnippet(std::nullopt, "mine", "ls", "");
    const Guid shared = ws.snippets()[0].id, own = ws.snippets()[1].id;
    ws.setTeamRegistry(orgId, JSONValue::obj({{"Snippets", JSONValue(JSONValue::Array{shared.description()})}}).text());

    EXPECT_EQ(refusalOf([&] { ws.saveSnippet(shared, "deploy", "make deploy-all", ""); }),
              "Your role in this organisation is read-only, so you can't change shared items.");
    EXPECT_EQ(refusalOf([&] { ws.saveSnippet(own, "mine", "ls -l", ""); }), "");

    // As an operator bob may use shared items but not edit this one until a grant says so.
    backend.sql("update public.org_members set role = 'operator' where user_id = %s", "[\"" + bob.id + "\"]");
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(refusalOf([&] { ws.deleteSnippet(shared); }),
              "Your organisation hasn't given you the right to change this shared item.");
    backend.sql("insert into public.team_grants (org_id, item_kind, item_id, user_id, rights) "
                "values (%s, 'snippet', %s, %s, '{edit}')",
                "[\"" + org + "\",\"" + shared.description() + "\",\"" + bob.id + "\"]");
    ASSERT_TRUE(service->refresh());
    EXPECT_EQ(refusalOf([&] { ws.saveSnippet(shared, "deploy", "make deploy-all", ""); }), "");
    EXPECT_EQ(home.reopened()->snippets[0].body, "make deploy-all");
}
