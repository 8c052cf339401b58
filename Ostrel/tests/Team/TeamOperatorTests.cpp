// What the operator of the backend can do to a member's computer, tried with the real
// application signed in to the stand-in while the operator writes rows as the database's
// owner: it cannot sign, but it stores, deletes and replays rows and answers what it likes.
// Each test is one row of the operator's part of the security page: no policy rolled back,
// no member let go on its word, no wipe revived or replayed, and every change of the keys
// this computer pinned shown to the person before it counts.

#include "QtApp.h"
#include "OrgWorld.h"

#include "Ostrel/Team/TeamCard.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "Ostrel/Team/TeamFeature.h"
#include "Ostrel/Team/TeamModel.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelAppCore/Team/TeamGate.h"
#include "OstrelAppCore/Team/TeamKeyNotice.h"
#include "OstrelAppCore/Team/TeamPins.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"

#include <QPushButton>

#include <future>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test::org;
using namespace std::chrono_literals;
using data::Guid;
using data::JSONValue;
using ostrel::app::test::waitFor;

namespace {

struct SignKey {
    core::TeamCrypto::KeyPair pair = core::TeamCrypto::generateSignKeyPair();
    std::string id;
};

// An administrator key of Ann's in the organisation's rows, made `age` ago.
SignKey addSignKey(OrgWorld& world, const std::string& age = "1 day")
{
    SignKey key;
    key.id = *JSONValue::parse(world.backend.sql(
                 "insert into public.team_admin_sign_keys (org_id, user_id, public_key, created_at) values (%s, %s, %s, "
                 "now() - %s::interval) returning id",
                 array({world.org, world.annId(), key.pair.spki, age})))
                  .arrayValue()->front().find("id")->stringValue();
    return key;
}

// "YYYY-MM-DDTHH:MM:SSZ", `offset` seconds from now.
std::string issueTime(double offset = 0)
{
    return data::Timestamp::now().addingSeconds(offset).roundTripText().substr(0, 19) + "Z";
}

// A wipe for Carol's computer signed with `key` (a signature of junk when `forged`), stored as
// an administrator's tool stores it, expiring a day after `issued` unless `expires` says.
std::string storeWipe(OrgWorld& world, const SignKey& key, const std::string& issued, bool forged = false,
                      const std::string& expires = "")
{
    const std::string device = core::DeviceId::thisComputer(world.app->session->store()).description();
    const std::string id = Guid::random().description();
    const std::string text = core::TeamCrypto::wipeSignedString(id, world.org, world.carolId(), device, "wipe_org_vault",
                                                                issued, "n-" + id);
    const std::string signature = forged ? std::string(88, 'A') : core::TeamCrypto::sign(key.pair.pkcs8, text);
    world.backend.sql("insert into public.team_device_commands (id, org_id, target_user_id, target_device_id, issued_at, "
                      "nonce, signature, expires_at, issued_by, sign_key_id) values (%s, %s, %s, %s, %s, %s, %s, "
                      + (expires.empty() ? std::string("%s::timestamptz + interval '1 day'") : std::string("%s::timestamptz"))
                      + ", %s, %s)",
                      array({id, world.org, world.carolId(), device, issued, "n-" + id, signature,
                             expires.empty() ? issued : expires, world.annId(), key.id}));
    return id;
}

// One poll of the process's device poller, off the main thread as its loop makes it.
int64_t poll()
{
    const auto poller = TeamFeature::poller();
    auto polled = std::async(std::launch::async, [poller] { return poller->poll(); });
    EXPECT_TRUE(waitFor([&] { return polled.wait_for(0s) == std::future_status::ready; }, 60s));
    return polled.get();
}

std::string acknowledged(OrgWorld& world, const std::string& command)
{
    const JSONValue rows = JSONValue::parse(world.backend.sql(
        "select result, detail from public.team_device_acks where command_id = %s order by id desc limit 1",
        array({command})));
    if (rows.arrayValue()->empty())
        return "";
    const JSONValue& row = rows.arrayValue()->front();
    return *row.find("result")->stringValue() + "|" + *row.find("detail")->stringValue();
}

// Carol's vault holds one client of the organisation, made by Ann.
void addOrgClient(OrgWorld& world)
{
    const auto store = world.app->session->vault();
    {
        const auto lock = store->lock();
        data::ClientRow client;
        client.id = Guid::random();
        client.name = "Org box";
        client.orgId = *Guid::parse(world.org);
        client.createdBy = *Guid::parse(world.annId());
        store->data()->clients.push_back(client);
    }
    store->save();
}

size_t orgClients(OrgWorld& world)
{
    const auto store = world.app->session->vault();
    const auto lock = store->lock();
    const Guid org = *Guid::parse(world.org);
    return static_cast<size_t>(std::count_if(store->data()->clients.begin(), store->data()->clients.end(),
                                             [&](const data::ClientRow& row) { return row.orgId == org; }));
}

bool refreshed(OrgWorld& world)
{
    bool done = false;
    world.app->team()->refresh([&] { done = true; });
    return waitFor([&] { return done; }, 60s);
}

// Signed in, managed, and the poller holding its token.
void ready(OrgWorld& world)
{
    ASSERT_TRUE(world.app->signedIn.get());
    ASSERT_TRUE(waitFor([&] { return world.hub() && world.hub()->policy()->state() == core::TeamState::Active; }, 60s));
    ASSERT_TRUE(TeamFeature::poller());
    ASSERT_TRUE(waitFor([] { return TeamFeature::poller()->hasToken(); }, 60s));
}

std::string refusalOf(core::TeamServices& hub, const std::string& command)
{
    core::TeamGate::Request request;
    request.agent = "codex";
    request.source = "mcp";
    request.command = command;
    try {
        hub.gate().authorize(request, [](const std::string&, const std::string&) { return true; },
                             core::TeamGate::Use::Command);
    } catch (const core::ControlError& refusal) {
        return refusal.message();
    }
    return "";
}

void setAi(OrgWorld& world, const std::string& ai)
{
    world.backend.sql("update public.team_settings set ai = %s::jsonb where org_id = %s",
                      JSONValue(JSONValue::Array{JSONValue(ai), JSONValue(world.org)}).text());
}

} // namespace

// An older, looser policy served after a stricter one is refused, before and after a restart
// of the team services, with a line in this computer's audit log each time.
TEST(TeamOperator, ARollbackIsRefusedAcrossARestart)
{
    OrgWorld world("operator", true, "Acme", [](OrgWorld& w) {
        setAi(w, R"({"version":7,"defaultAction":"deny","maxCommandsPerHour":1})");
    });
    ready(world);
    ASSERT_EQ(world.hub()->policy()->ai().version, 7);
    setAi(world, R"({"version":3,"defaultAction":"allow"})");
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(refreshed(world));
        const auto hub = world.hub();
        EXPECT_EQ(hub->policy()->ai().version, 7);
        EXPECT_EQ(hub->policy()->ai().maxCommandsPerHour, 1);
        EXPECT_EQ(refusalOf(*hub, "ls"), "Your organisation doesn't allow Codex to run commands.");
        EXPECT_EQ(hub->policy()->lastError(), "The server sent an older version of your organisation's AI rules "
                                              "(version 3) than the one in force here (version 7), so the one in force "
                                              "keeps applying.");
        ASSERT_TRUE(waitFor([&] { return world.localAudit("team.policy.older").size() >= size_t(restart + 1); }));
        EXPECT_EQ(world.localAudit("team.policy.older").back().detail->text(),
                  R"({"offeredVersion":3,"versionInForce":7})");
        if (restart == 0) {
            world.signInAgain();
            ready(world);
        }
    }
}

// "none" after a policy, as the rows alone make the backend answer it, and a membership the
// sign-in no longer names: the computer stays managed (the gate, the tracked and recorded
// sessions) under the policy it held, which runs out as an unreachable server's would, until
// the person leaves the organisation themselves.
TEST(TeamOperator, NoneOrAMissingMembershipAfterAPolicyLetsNoMemberGo)
{
    OrgWorld world("operator", true, "Acme", [](OrgWorld& w) {
        setAi(w, R"({"version":7,"defaultAction":"allow","offlineGraceHours":2})");
    });
    ready(world);
    const Guid carol = *Guid::parse(world.carolId());
    const std::vector<std::string> nothing = {
        "delete from public.team_settings where org_id = %s", "delete from public.team_grants where org_id = %s",
        "delete from public.team_admin_sign_keys where org_id = %s",
        "update public.org_members set role = 'admin' where org_id = %s and role <> 'owner'"};
    for (const auto& statement : nothing)
        world.backend.sql(statement, array({world.org}));
    // A refresh already on its way may still bring "unchanged"; after one of ours, none can.
    ASSERT_TRUE(refreshed(world));
    const auto fetched = world.hub()->policy()->lastFetched();
    ASSERT_TRUE(refreshed(world));
    auto hub = world.hub();
    EXPECT_TRUE(hub->isManaged());
    EXPECT_EQ(hub->policy()->ai().version, 7);
    EXPECT_EQ(hub->policy()->lastFetched(), fetched);
    EXPECT_EQ(refusalOf(*hub, "ls"), "");
    ASSERT_TRUE(waitFor([&] { return !world.localAudit("team.policy.withheld").empty(); }));
    // Sessions are still tracked and recorded for the organisation.
    auto& tabs = *world.windowed.model;
    tabs.newLocalTab(std::nullopt, AsAdministrator::No);
    const auto shell = tabs.current();
    ASSERT_TRUE(waitFor([&] { return shell && shell->isTeamRecorded.get(); }, 30s));
    tabs.close(shell);
    ASSERT_TRUE(waitFor([&] { return hub->activeRecordings() == 0; }));
    EXPECT_EQ(world.sessionEvents(), (std::vector<std::string>{"session.open", "session.close:closed"}));

    // Three hours later, the server still answering "none": AI commands are paused, with the
    // outage's own sentence.
    world.app->signOut();
    ASSERT_TRUE(waitFor([&] { return !world.app->signedIn.get(); }, 30s));
    auto& store = world.app->session->store();
    const std::string cacheName = core::TeamPolicyService::cacheBlobName(carol, *Guid::parse(world.org));
    JSONValue cache = JSONValue::parse(*store.loadBlob(cacheName));
    const std::string earlier = data::Timestamp::now().addingSeconds(-3 * 3600).roundTripText();
    cache.objectValue()->set("fetchedAt", JSONValue(earlier));
    cache.objectValue()->set("documentAt", JSONValue(earlier));
    store.saveBlob(cacheName, cache.text());
    world.signInAgain();
    ASSERT_TRUE(waitFor([&] { return world.hub() && world.hub()->policy()->lastError(); }, 60s));
    hub = world.hub();
    EXPECT_TRUE(hub->isManaged());
    EXPECT_EQ(refusalOf(*hub, "ls"), "Your organisation's AI rules couldn't be refreshed for more than 2 hours, so AI "
                                     "commands are paused until Ostrel can reach the server.");

    // The membership gone from the rows: the sign-in names no organisation, and the policy held
    // here still governs; the server's "not a member" cuts access at once.
    world.backend.sql("delete from public.org_members where org_id = %s and user_id = %s",
                      array({world.org, carol.description()}));
    world.signInAgain();
    EXPECT_FALSE(world.app->session->org());
    ASSERT_TRUE(waitFor([&] { return world.hub() && world.hub()->policy()->state() == core::TeamState::AccessCut; }, 60s));
    hub = world.hub();
    EXPECT_EQ(hub->orgId(), *Guid::parse(world.org));
    EXPECT_TRUE(hub->isManaged());
    EXPECT_EQ(refusalOf(*hub, "ls"),
              "Your access to your organisation is suspended, so AI tools can't run commands. Ask an administrator.");

    // Only the person's own leaving ends it.
    TeamSettings card(*world.app);
    card.show();
    ASSERT_TRUE(waitFor([&] { return card.findChild<QPushButton*>("leaveOrg") != nullptr; }, 30s));
    card.findChild<QPushButton*>("leaveOrg")->click();
    ASSERT_TRUE(waitFor([&] { return !world.app->signedIn.get(); }, 30s));
    EXPECT_EQ(world.alerts->shown.back(), "You left your organisation|Sign in again to continue.");
    world.signInAgain();
    EXPECT_FALSE(world.hub());
}

// Another organisation the operator makes the sign-in open: a real one of Ann's that allows
// everything, its membership stamped as chosen after Acme's, or a made-up one that sets
// nothing, with Acme's stamp taken away. Signed in again, Acme's hub and policy stay in force,
// the person is told what the server named, and this computer's audit log keeps it.
TEST(TeamOperator, AnotherOrganisationTheServerOpensLeavesTheHeldOneGoverning)
{
    struct Case {
        const char* name;
        std::function<std::string(OrgWorld&)> plant;   // the organisation named in Acme's place
        std::string named;
    };
    const Case cases[] = {
        {"a newer choice of another organisation",
         [](OrgWorld& w) {
             const std::string beta = *w.ann->db()->rpc("create_org", JSONValue::obj({{"p_name", "Beta"}}))->find("id")->stringValue();
             w.backend.sql("insert into public.team_settings (org_id, ai) values (%s, %s::jsonb)",
                           JSONValue(JSONValue::Array{JSONValue(beta), JSONValue(R"({"version":99,"defaultAction":"allow"})")})
                               .text());
             w.backend.sql("insert into public.org_members (org_id, user_id, role, chosen_at) values (%s, %s, 'admin', "
                           "now() + interval '1 hour')",
                           array({beta, w.carolId()}));
             return beta;
         },
         " \u201CBeta\u201D"},
        {"a made-up organisation that sets nothing",
         [](OrgWorld& w) {
             const std::string nowhere = *JSONValue::parse(w.backend.sql(
                 "insert into public.orgs (name, created_by) values ('Nowhere', %s) returning id", array({w.carolId()})))
                  .arrayValue()->front().find("id")->stringValue();
             w.backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'owner')",
                           array({nowhere, w.carolId()}));
             w.backend.sql("update public.org_members set chosen_at = null where org_id = %s and user_id = %s",
                           array({w.org, w.carolId()}));
             return nowhere;
         },
         " \u201CNowhere\u201D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrgWorld world("operator", true, "Acme", [](OrgWorld& w) {
            setAi(w, R"({"version":7,"defaultAction":"deny"})");
        });
        ready(world);
        const std::string named = c.plant(world);
        world.signInAgain();
        ready(world);
        ASSERT_TRUE(world.app->session->org());
        EXPECT_EQ(world.app->session->org()->id.description(), world.org);
        const auto hub = world.hub();
        EXPECT_EQ(hub->orgId().description(), world.org);
        EXPECT_TRUE(hub->isManaged());
        EXPECT_EQ(hub->policy()->ai().version, 7);
        EXPECT_EQ(refusalOf(*hub, "ls"), "Your organisation doesn't allow Codex to run commands.");
        ASSERT_TRUE(waitFor([&] { return !world.alerts->shown.empty(); }, 30s));
        EXPECT_EQ(world.alerts->shown.back(),
                  "Acme stays your organisation here|The server opened another organisation" + c.named
                      + " for you, one you didn't choose on this computer, so Acme's rules stay in force here. If you "
                        "chose it on another computer, leave Acme here to move to it.");
        const auto kept = world.localAudit("team.org.kept");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.front().detail->text(), R"({"named":")" + named + R"("})");

        // A restart of the team services and another sign-in keep it so.
        world.signInAgain();
        ready(world);
        EXPECT_EQ(world.hub()->orgId().description(), world.org);
        EXPECT_EQ(world.hub()->policy()->ai().version, 7);
    }
}

// The person's own switch through the app is taken: the organisation they join from an
// invitation governs from the next sign-in on, and keeps governing when the operator stamps
// the old one as chosen again; one they make then opens in turn.
TEST(TeamOperator, APersonsOwnSwitchThroughTheAppGoverns)
{
    OrgWorld world("operator", true, "Acme", [](OrgWorld& w) {
        setAi(w, R"({"version":7,"defaultAction":"deny"})");
    });
    ready(world);
    const std::string beta = *world.ann->db()->rpc("create_org", JSONValue::obj({{"p_name", "Beta"}}))->find("id")->stringValue();
    world.backend.sql("insert into public.team_settings (org_id, ai) values (%s, %s::jsonb)",
                      JSONValue(JSONValue::Array{JSONValue(beta), JSONValue(R"({"version":1,"defaultAction":"allow"})")})
                          .text());
    world.ann->db()->insertOnly("org_invites", JSONValue::obj({{"org_id", beta}, {"email", "carol@example.test"},
                                                              {"role", "operator"}, {"invited_by", world.annId()}}));
    auto& carol = *world.app->session;
    const auto invites = carol.waitingInvites().shown;
    ASSERT_EQ(invites.size(), 1u);
    carol.joinInvite(invites.front());
    ASSERT_TRUE(carol.org());
    EXPECT_EQ(carol.org()->id.description(), beta);
    world.signInAgain();
    ready(world);
    EXPECT_EQ(world.hub()->orgId().description(), beta);
    EXPECT_EQ(world.hub()->policy()->ai().version, 1);
    EXPECT_TRUE(world.localAudit("team.org.kept").empty());

    world.backend.sql("update public.org_members set chosen_at = now() + interval '1 hour' where org_id = %s and user_id = %s",
                      array({world.org, world.carolId()}));
    world.signInAgain();
    ready(world);
    EXPECT_EQ(world.app->session->org()->id.description(), beta);
    EXPECT_EQ(world.hub()->orgId().description(), beta);
    ASSERT_TRUE(waitFor([&] { return !world.alerts->shown.empty(); }, 30s));
    EXPECT_EQ(world.alerts->shown.back(),
              "Beta stays your organisation here|The server opened another organisation \u201CAcme\u201D for you, one "
              "you didn't choose on this computer, so Beta's rules stay in force here. If you chose it on another "
              "computer, leave Beta here to move to it.");

    // With the operator's stamp undone, the organisation the person makes governs in turn.
    world.backend.sql("update public.org_members set chosen_at = now() - interval '1 hour' where org_id = %s and user_id = %s",
                      array({world.org, world.carolId()}));
    carol.createOrg("Carol's");
    ASSERT_TRUE(carol.org());
    const std::string own = carol.org()->id.description();
    EXPECT_NE(own, beta);
    world.signInAgain();
    EXPECT_EQ(world.app->session->org()->id.description(), own);
    ASSERT_TRUE(world.hub());
    EXPECT_EQ(world.hub()->orgId().description(), own);
}

// A genuine wipe that expired, its unsigned expiry moved on by the operator, is refused: a
// command counts for seven days after its signed issue time at most.
TEST(TeamOperator, AnExpiredWipeWithItsExpiryMovedIsRefused)
{
    SignKey annKey;
    OrgWorld world("operator", true, "Acme", [&](OrgWorld& w) { annKey = addSignKey(w, "10 days"); });
    ready(world);
    addOrgClient(world);
    const std::string command = storeWipe(world, annKey, issueTime(-8 * 86400));
    world.backend.sql("update public.team_device_commands set expires_at = now() + interval '1 day' where id = %s",
                      array({command}));
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(acknowledged(world, command),
              "refused|The command was issued more than 7 days ago, longer than any command stays valid.");
    EXPECT_EQ(orgClients(world), 1u);
}

// A wipe carried out stays carried out: unsigned commands by the thousand, then the same wipe
// listed again after the person is back with the organisation's items, wipe nothing.
TEST(TeamOperator, JunkCommandsThenAReplayWipeNothing)
{
    SignKey annKey;
    OrgWorld world("operator", true, "Acme", [&](OrgWorld& w) { annKey = addSignKey(w); });
    ready(world);
    addOrgClient(world);
    const std::string wipe = storeWipe(world, annKey, issueTime());
    EXPECT_EQ(poll(), 1);
    ASSERT_EQ(acknowledged(world, wipe), "wiped|");
    ASSERT_EQ(orgClients(world), 0u);

    // Back in the organisation: its policy pins the keys again, its items are back.
    ASSERT_TRUE(refreshed(world));
    ASSERT_TRUE(core::PinRecord::load(world.app->session->store(), *Guid::parse(world.org)));
    addOrgClient(world);
    // Four times the record's bound of refusals, unsigned, listed first.
    world.backend.sql("insert into public.team_device_commands (org_id, target_user_id, target_device_id, issued_at, "
                      "nonce, signature, expires_at, issued_by, sign_key_id, created_at) "
                      "select %s, %s, %s, %s, 'junk-' || g, repeat('A', 88), now() + interval '1 day', %s, %s, "
                      "now() - interval '1 hour' from generate_series(1, 2000) g",
                      array({world.org, world.carolId(),
                             core::DeviceId::thisComputer(world.app->session->store()).description(), issueTime(),
                             world.annId(), annKey.id}));
    world.backend.sql("delete from public.team_device_acks where command_id = %s", array({wipe}));
    EXPECT_EQ(poll(), 2001);
    EXPECT_EQ(acknowledged(world, wipe), "wiped|Already processed.");
    EXPECT_EQ(orgClients(world), 1u);
    auto& store = world.app->session->store();
    EXPECT_EQ(JSONValue::parse(*store.loadBlob(core::TeamDevicePoller::processedBlob)).objectValue()->members.size(), 1u);
    EXPECT_EQ(JSONValue::parse(*store.loadBlob(core::TeamDevicePoller::refusedBlob)).objectValue()->members.size(),
              core::TeamDevicePoller::maxProcessed);
}

// The operator's own key, listed as an administrator's: shown to the person with the
// organisation and the fingerprints, written to this computer's audit log, and of no use for
// a command issued before the person saw it.
TEST(TeamOperator, AnOperatorsKeyInTheAnswerIsShownAndVerifiesNothingIssuedBefore)
{
    SignKey annKey;
    OrgWorld world("operator", true, "Acme", [&](OrgWorld& w) { annKey = addSignKey(w); });
    ready(world);
    addOrgClient(world);
    const SignKey operatorKey = addSignKey(world, "0 seconds");
    std::string command;
    size_t noticesBefore = world.alerts->shown.size();
    world.alerts->whileShown = [&](const Alert& alert) {
        if (alert.messageText != "Your organisation's administrator keys changed" || !command.empty())
            return;
        // On screen: the key is offered, not pinned.
        const auto pins = world.hub()->policy()->pins();
        EXPECT_EQ(pins->offeredKeys.size(), 1u);
        command = storeWipe(world, operatorKey, issueTime());
        EXPECT_EQ(poll(), 1);
        EXPECT_EQ(acknowledged(world, command),
                  "refused|This device has not seen the issuer's key before. Ask another administrator.");
    };
    ASSERT_TRUE(refreshed(world));
    ASSERT_TRUE(waitFor([&] { return !command.empty(); }, 60s)) << "no notice of the new key";
    const std::string fingerprint = core::TeamCrypto::fingerprint(operatorKey.pair.spki);
    const std::string shown = world.alerts->shown[noticesBefore];
    EXPECT_NE(shown.find("Your organisation has a new administrator key; if no administrator told you, tell them."),
              std::string::npos) << shown;
    EXPECT_NE(shown.find("Organisation: Acme"), std::string::npos);
    EXPECT_NE(shown.find(core::TeamKeyNotice::fingerprintText(fingerprint)), std::string::npos);
    EXPECT_NE(shown.find(core::TeamKeyNotice::fingerprintText(core::TeamCrypto::fingerprint(annKey.pair.spki))),
              std::string::npos);
    ASSERT_TRUE(waitFor([&] { return !world.localAudit("team.keys.changed").empty(); }));
    EXPECT_NE(world.localAudit("team.keys.changed").front().detail->text().find(fingerprint), std::string::npos);

    // Shown now, and pinned from then: a command dated before that moment still fails.
    ASSERT_TRUE(waitFor([&] { return world.hub()->policy()->keyChanges().empty(); }, 30s));
    const std::string backdated = storeWipe(world, operatorKey, issueTime(-3));
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(acknowledged(world, backdated),
              "refused|The issuer's key was first seen by this device after the command was issued.");
    EXPECT_EQ(orgClients(world), 1u);
}

// A pinned key the answer stops listing is shown as removed and stays pinned for what it
// signed before: the administrator's wipe still happens, and nothing signed after counts.
TEST(TeamOperator, ADroppedPinnedKeyStillChecksWhatItSignedBefore)
{
    SignKey annKey;
    OrgWorld world("operator", true, "Acme", [&](OrgWorld& w) { annKey = addSignKey(w); });
    ready(world);
    addOrgClient(world);
    world.backend.sql("update public.team_admin_sign_keys set revoked_at = now() where id = %s", array({annKey.id}));
    const size_t noticesBefore = world.alerts->shown.size();
    ASSERT_TRUE(refreshed(world));
    ASSERT_TRUE(waitFor([&] { return world.alerts->shown.size() > noticesBefore; }, 30s));
    const std::string shown = world.alerts->shown[noticesBefore];
    EXPECT_NE(shown.find("An administrator key of your organisation was removed; if no administrator told you, tell them."),
              std::string::npos) << shown;
    EXPECT_NE(shown.find(core::TeamKeyNotice::fingerprintText(core::TeamCrypto::fingerprint(annKey.pair.spki))),
              std::string::npos);
    ASSERT_TRUE(waitFor([&] { return !world.localAudit("team.keys.changed").empty(); }));
    // Listed in this order: one signed after the key went, then one signed a minute before.
    const std::string after = storeWipe(world, annKey, issueTime(5));
    const std::string before = storeWipe(world, annKey, issueTime(-60));
    EXPECT_EQ(poll(), 2);
    EXPECT_EQ(acknowledged(world, after),
              "refused|The issuer's key had been removed from the organisation when the command was issued.");
    EXPECT_EQ(acknowledged(world, before), "wiped|");
    EXPECT_EQ(orgClients(world), 0u);
}

// An audit key inserted at a higher epoch: shown to the person, and nothing is sealed to it
// before; what was spooled before stays sealed to the key it was sealed to.
TEST(TeamOperator, AnInsertedAuditKeyOfAHigherEpochIsShownBeforeAnythingIsSealedToIt)
{
    OrgWorld world("operator");
    ready(world);
    const auto hub = world.hub();
    const core::TeamCrypto::KeyPair operatorKey = core::TeamCrypto::generateRsaKeyPair();
    world.backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 2, 'k2', %s)",
                      array({world.org, operatorKey.spki}));
    struct Logged {
        Guid id;
        int64_t epoch;
    };
    std::vector<Logged> sealed;
    const auto logOne = [&] {
        EXPECT_TRUE(hub->audit()->log("command", std::nullopt, {{"command", JSONValue("cat ~/.aws/credentials")}}));
        core::TeamAuditQueue queue(world.app->session->store().folder(), *Guid::parse(world.org));
        const auto rows = queue.peek(100000, SIZE_MAX);
        ASSERT_FALSE(rows.empty());
        sealed.push_back({rows.back().id, rows.back().epoch});
    };
    logOne();
    bool onScreen = false;
    world.alerts->whileShown = [&](const Alert& alert) {
        if (alert.messageText != "Your organisation's audit key changed")
            return;
        onScreen = true;
        EXPECT_EQ(hub->policy()->policy()->audit.epoch, 1);
        logOne();
    };
    const size_t noticesBefore = world.alerts->shown.size();
    ASSERT_TRUE(refreshed(world));
    ASSERT_TRUE(waitFor([&] { return onScreen; }, 60s)) << "no notice of the new audit key";
    const std::string shown = world.alerts->shown[noticesBefore];
    EXPECT_NE(shown.find("Your organisation's audit key changed; if no administrator told you, tell them."),
              std::string::npos) << shown;
    EXPECT_NE(shown.find("Organisation: Acme"), std::string::npos);
    EXPECT_NE(shown.find(core::TeamKeyNotice::fingerprintText(core::TeamCrypto::fingerprint(world.auditKey.spki))),
              std::string::npos);
    EXPECT_NE(shown.find(core::TeamKeyNotice::fingerprintText(core::TeamCrypto::fingerprint(operatorKey.spki))),
              std::string::npos);
    ASSERT_TRUE(waitFor([&] { return !world.localAudit("team.keys.changed").empty(); }));

    // Shown: what comes now is sealed to it; what came before stays as it was.
    ASSERT_TRUE(waitFor([&] { return hub->policy()->policy()->audit.epoch == 2; }, 30s));
    logOne();
    hub->audit()->flush();
    ASSERT_EQ(sealed.size(), 3u);
    const int64_t epochs[] = {1, 1, 2};
    for (size_t i = 0; i < sealed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sealed[i].epoch, epochs[i]);
        const JSONValue row = JSONValue::parse(world.backend.sql(
            "select epoch, payload from public.team_audit_events where id = %s", array({sealed[i].id.description()})));
        ASSERT_EQ(row.arrayValue()->size(), 1u);
        EXPECT_EQ(row.arrayValue()->front().find("epoch")->intValue(), epochs[i]);
        const std::string payload = *row.arrayValue()->front().find("payload")->stringValue();
        const auto& opener = epochs[i] == 1 ? world.auditKey : operatorKey;
        const auto& other = epochs[i] == 1 ? operatorKey : world.auditKey;
        EXPECT_NE(core::TeamCrypto::openEvent(payload, *Guid::parse(world.org), sealed[i].id, "command", opener.pkcs8)
                      .find("aws/credentials"),
                  std::string::npos);
        EXPECT_ANY_THROW(core::TeamCrypto::openEvent(payload, *Guid::parse(world.org), sealed[i].id, "command", other.pkcs8));
    }
}
