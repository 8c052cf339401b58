// The device poller over a scripted backend and a real local store: the poll token, the
// period, every outcome of a command, waiting wipes applied after unlock, the maps and the
// wipe log; and one poll, verified wipe and acknowledgement against the stand-in.

#include "OstrelAppCore/Team/TeamDevicePoller.h"

#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamPins.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelAppCore/Team/TeamWipe.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Files.h"
#include "OstrelVault/VaultData.h"

#include "TeamFixtures.h"
#include "testsupport/Backend.h"

#include <gtest/gtest.h>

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

const Guid Org = *Guid::parse("f1f1f1f1-1111-4222-8333-444444444444");
const Guid Ann = *Guid::parse("f2f2f2f2-1111-4222-8333-444444444444");
const Guid Admin = *Guid::parse("f3f3f3f3-1111-4222-8333-444444444444");
const double T0 = 1'700'000'000.0;

// An administrator's P-256 key made by Python, and commands it signs.
struct Signer {
    PythonCrypto py;
    std::string spki, pkcs8;
    Signer()
    {
        const std::string pair = py.run("p256-pair", {});
        spki = pair.substr(0, pair.find('\n'));
        pkcs8 = pair.substr(pair.find('\n') + 1, pair.size() - pair.find('\n') - 2);
    }
    JSONValue command(const Guid& id, const Guid& device, const Guid& org = Org, const Guid& user = Ann)
    {
        const std::string issued = "2023-11-14T22:13:20Z";
        const std::string text = TeamCrypto::wipeSignedString(id.description(), org.description(), user.description(),
                                                              device.description(), "wipe_org_vault", issued, "n");
        const std::string signature = py.run("sign", {py.file(pkcs8), py.file(text)});
        return JSONValue::parse(R"({"id":")" + id.description() + R"(","orgId":")" + org.description()
                                + R"(","kind":"wipe_org_vault","targetUserId":")" + user.description()
                                + R"(","targetDeviceId":")" + device.description() + R"(","issuedAt":")" + issued
                                + R"(","nonce":"n","signature":")" + signature
                                + R"(","expiresAt":"2023-11-15T22:13:20Z","issuer":{"userId":")" + Admin.description()
                                + R"(","signKeyPublic":")" + spki + R"(","isAdminNow":true}})");
    }
    void pin(security::LocalStore& store, const Guid& org = Org)
    {
        PinRecord{org, Ann, dateFromSeconds(T0 - 7200), {{TeamCrypto::fingerprint(spki), spki, dateFromSeconds(T0 - 3600)}}}
            .save(store);
    }
};

// A vault that starts locked; `open` holds the person's vault data with one client of Org.
struct FakeVault {
    std::mutex lock;
    std::optional<Guid> openFor;
    vault::VaultData data;
    int applied = 0;
    FakeVault()
    {
        data::ClientRow client;
        client.id = Guid::random();
        client.orgId = Org;
        client.createdBy = Admin;
        data.clients.push_back(client);
    }
    TeamDevicePoller::VaultApplier applier()
    {
        return [this](const Guid& user, const TeamDevicePoller::VaultBody& body) -> std::optional<WipeCounts> {
            std::lock_guard guard(lock);
            if (openFor != user)
                return std::nullopt;
            ++applied;
            return body(data);
        };
    }
};

struct PollerFixture {
    TeamHome home;
    ManualClock clock{T0};
    std::shared_ptr<ScriptedTeamApi> api = std::make_shared<ScriptedTeamApi>();
    Guid device = Guid::random();
    std::unique_ptr<TeamDevicePoller> poller =
        std::make_unique<TeamDevicePoller>(api, home.store, device, clock.clock());
    std::vector<WipeNotice> notices;
    std::vector<std::string> acks;   // "result|detail"
    JSONValue answer;

    PollerFixture()
    {
        poller->onNotice = [this](const WipeNotice& notice) { notices.push_back(notice); };
        api->onDeviceAck = [this](const Guid&, const std::string&, const Guid&, const std::string& result,
                                  const std::string& detail) { acks.push_back(result + "|" + detail); };
        api->onDevicePoll = [this](const Guid&, const std::string&) { return answer; };
    }
    std::vector<std::string> logLines()
    {
        std::vector<std::string> lines;
        const std::string text = poller->readLog();
        for (size_t from = 0; from < text.size();) {
            const size_t end = text.find('\n', from);
            lines.push_back(text.substr(from, end - from));
            from = end + 1;
        }
        return lines;
    }
    // The log lines without their time stamps.
    std::vector<std::string> logged()
    {
        std::vector<std::string> out;
        for (const auto& line : logLines())
            out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    std::map<std::string, std::string> map(std::string_view blob)
    {
        std::map<std::string, std::string> out;
        if (auto text = home.store.loadBlob(blob)) {
            const JSONValue parsed = JSONValue::parse(*text);
            for (const auto& m : parsed.objectValue()->members)
                out[m.key] = *m.value.stringValue();
        }
        return out;
    }
};

} // namespace

TEST(TeamDevicePoller, ThePollTokenBelongsToOneDevice)
{
    PollerFixture f;
    EXPECT_FALSE(f.poller->hasToken());
    EXPECT_EQ(f.poller->poll(), 0);
    EXPECT_TRUE(f.api->calls().empty());   // no token, no backend call
    std::string registered;
    f.api->onRegisterPollToken = [&](const Guid&, const std::string& token) { registered = token; };
    f.poller->ensureTokenRegistered();
    EXPECT_EQ(registered.size(), 43u);
    EXPECT_EQ(registered.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(*f.home.store.loadBlob(TeamDevicePoller::tokenBlob),
              R"({"deviceId":")" + f.device.description() + R"(","token":")" + registered + R"("})");
    f.poller->ensureTokenRegistered();
    EXPECT_EQ(f.api->count("registerPollToken"), 1u);
    EXPECT_TRUE(f.poller->hasToken());

    // Another device id: the stored token names the old one.
    const Guid other = Guid::random();
    f.poller->useDevice(other);
    EXPECT_FALSE(f.poller->hasToken());
    EXPECT_EQ(f.poller->poll(), 0);
    EXPECT_EQ(f.api->count("devicePoll"), 0u);
    const std::string first = registered;
    f.poller->ensureTokenRegistered();
    EXPECT_EQ(f.api->calls().back(), "registerPollToken " + other.description());
    EXPECT_NE(registered, first);
    EXPECT_EQ(JSONValue::parse(*f.home.store.loadBlob(TeamDevicePoller::tokenBlob)).find("token")->stringValue(),
              registered);
    // A refused registration stores nothing and is thrown.
    f.poller->useDevice(Guid::random());
    f.api->onRegisterPollToken = [](const Guid&, const std::string&) { throw refusal("not_signed_in", 401); };
    EXPECT_THROW(f.poller->ensureTokenRegistered(), data::SupabaseError);
    EXPECT_FALSE(f.poller->hasToken());
}

TEST(TeamDevicePoller, ThePeriodAndTheShapeOfTheAnswer)
{
    PollerFixture f;
    f.poller->ensureTokenRegistered();
    struct Case { const char* answer; int64_t period; int64_t count; };
    const Case cases[] = {
        {R"({"pollSeconds":10})", 60, 0},      {R"({"pollSeconds":7200})", 3600, 0},
        {R"({"pollSeconds":-5})", 60, 0},      {R"({"pollSeconds":60.5})", 60, 0},
        {R"({"pollSeconds":"300"})", 60, 0},   {R"({"pollSeconds":null})", 60, 0},
        {R"({"pollSeconds":900})", 900, 0},    {R"({"pollSeconds":120.0})", 900, 0},
        {"[1,2]", 900, 0},                     {R"({"commands":{}})", 900, 0},
        {R"({"commands":[1,{"id":7},{"id":"not-a-command"}]})", 900, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        f.answer = JSONValue::parse(c.answer);
        EXPECT_EQ(f.poller->poll(), c.count);
        EXPECT_EQ(f.poller->pollSeconds(), c.period);
    }
    // Malformed elements are logged with their id, or "-", in order, and tracked nowhere.
    EXPECT_EQ(f.logged(), (std::vector<std::string>{"- ignored Malformed command.", "- ignored Malformed command.",
                                                    "not-a-command ignored Malformed command."}));
    EXPECT_TRUE(f.acks.empty());
    EXPECT_TRUE(f.map(TeamDevicePoller::processedBlob).empty());
    // A failed poll keeps the period.
    f.api->onDevicePoll = [](const Guid&, const std::string&) -> JSONValue { throw offlineError(); };
    EXPECT_EQ(f.poller->poll(), 0);
    EXPECT_EQ(f.poller->pollSeconds(), 900);
    struct stat info {};
    ::stat((f.home.folder.path() / "team-wipe.log").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TeamDevicePoller, EveryOutcomeOfACommand)
{
    PollerFixture f;
    Signer signer;
    FakeVault vault;
    f.poller->ensureTokenRegistered();
    f.poller->attachVault(vault.applier());

    // No pins for the organisation: nothing to wipe.
    const Guid first = Guid::random();
    f.answer = JSONValue(JSONValue::Array{signer.command(first, f.device)});
    f.answer = JSONValue::obj({{"commands", f.answer}});
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "nothing_to_wipe|");
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_EQ(f.notices[0], (WipeNotice{Org, "nothing_to_wipe",
                                        "Your organisation asked Ostrel to remove its data from this computer. There "
                                        "was none here."}));
    // Listed again: a replay, answered with the earlier word.
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "nothing_to_wipe|Already processed.");
    EXPECT_EQ(f.notices.size(), 1u);

    // Another device's command is refused, with its detail cut to 500 characters for the backend.
    signer.pin(f.home.store);
    const Guid second = Guid::random();
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{signer.command(second, Guid::random())})}});
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "refused|The command names another device.");
    EXPECT_EQ(f.map(TeamDevicePoller::refusedBlob)[second.description()], "refused");
    EXPECT_TRUE(f.map(TeamDevicePoller::processedBlob).empty());

    // Verified with the person's vault open: the local files and the vault part go at once.
    TeamAuditQueue queue(f.home.folder.path(), Org);
    ASSERT_TRUE(queue.enqueue(TeamEventRow{Org, Guid::random(), f.device, "2023-11-14T22:13:20.000Z", "x", {}, 0, 1, "{}"}));
    f.home.store.saveBlob(TeamPolicyService::cacheBlobName(Ann, Org), "{}");
    f.home.store.saveBlob(TeamPolicyService::cacheBlobName(Ann, Guid::random()), "{}");
    platform::Files::ensureFolder(f.home.folder.path() / "team-rec" / Org.compact() / "r1");
    vault.openFor = Ann;
    const Guid third = Guid::random();
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{signer.command(third, f.device)})}});
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "wiped|");
    EXPECT_EQ(f.notices.back().result, "wiped");
    EXPECT_NE(f.notices.back().message.find("removed its data from this computer"), std::string::npos);
    EXPECT_TRUE(vault.data.clients.empty());
    EXPECT_FALSE(fs::exists(queue.filePath()));
    EXPECT_FALSE(fs::exists(f.home.folder.path() / "team-rec" / Org.compact()));
    EXPECT_EQ(PinRecord::load(f.home.store, Org), std::nullopt);
    EXPECT_EQ(PinRecord::commandMark(f.home.store, Org), dateFromSeconds(T0));   // kept past the wipe
    EXPECT_EQ(f.map(TeamDevicePoller::processedBlob)[third.description()], "wiped");
    EXPECT_EQ(f.home.store.loadBlob(TeamPolicyService::cacheBlobName(Ann, Org)), std::nullopt);
    EXPECT_EQ(f.logged().back(), third.description() + " wiped Removed 1 clients, 0 folders, 0 snippets, 0 accounts, "
                                                       "0 secrets.");
    // The other organisation's cache stayed.
    EXPECT_EQ(std::count_if(fs::directory_iterator(f.home.folder.path()), fs::directory_iterator(),
                            [](const fs::directory_entry& e) {
                                return e.path().filename().string().rfind("team-policy-", 0) == 0;
                            }),
              1);
    EXPECT_EQ(f.logged().front(), first.description() + " nothing_to_wipe This device has no data of that organisation.");
}

TEST(TeamDevicePoller, AWipeWaitsForTheVaultAndIsAppliedOnce)
{
    PollerFixture f;
    Signer signer;
    FakeVault vault;
    signer.pin(f.home.store);
    f.poller->ensureTokenRegistered();
    f.poller->attachVault(vault.applier());   // locked: no vault is open
    const Guid id = Guid::random();
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{signer.command(id, f.device)})}});
    int deferredFails = 1;
    f.api->onDeviceAck = [&](const Guid&, const std::string&, const Guid&, const std::string& result,
                             const std::string& detail) {
        if (result == "deferred" && deferredFails-- > 0)
            throw offlineError();
        f.acks.push_back(result + "|" + detail);
    };
    f.poller->poll();
    EXPECT_TRUE(f.acks.empty());   // "deferred" failed
    EXPECT_EQ(f.map(TeamDevicePoller::pendingBlob)[id.description()], Org.description() + "|" + Ann.description() + "|1|0");
    EXPECT_EQ(f.logged().back(),
              id.description() + " waiting Verified. The vault is locked, so its shared items are removed when it opens.");
    EXPECT_TRUE(f.notices.empty());
    // Listed again: "deferred" goes out now; the time after, nothing does.
    f.poller->poll();
    EXPECT_EQ(f.acks, std::vector<std::string>{
                          "deferred|Verified. Waiting for the person to unlock their vault; it will be wiped then."});
    EXPECT_EQ(f.map(TeamDevicePoller::pendingBlob)[id.description()], Org.description() + "|" + Ann.description() + "|1|1");
    const size_t lines = f.logLines().size();
    f.poller->poll();
    EXPECT_EQ(f.acks.size(), 1u);
    EXPECT_EQ(f.logLines().size(), lines);

    // Another person's vault opens: still waiting.
    vault.openFor = Admin;
    f.poller->applyPending();
    EXPECT_EQ(vault.applied, 0);
    // The person's vault opens and two passes race: the wipe happens once.
    vault.openFor = Ann;
    std::thread other([&] { f.poller->applyPending(); });
    f.poller->applyPending();
    other.join();
    EXPECT_EQ(vault.applied, 1);
    EXPECT_TRUE(f.map(TeamDevicePoller::pendingBlob).empty());
    EXPECT_EQ(f.map(TeamDevicePoller::processedBlob)[id.description()], "wiped");
    EXPECT_EQ(f.acks.back(), "wiped|");
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_EQ(f.logged().back(), id.description() + " wiped Vault wiped after unlock: 1 clients, 0 folders, 0 snippets, 0 "
                                                    "accounts.");
    // The backend lists it once more: a replay.
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "wiped|Already processed.");
}

TEST(TeamDevicePoller, TheRefusedMapKeepsTheCommandJustFinished)
{
    PollerFixture f;
    Signer signer;
    std::map<std::string, std::string> old;
    for (int i = 0; i < 500; ++i)
        old["5" + Guid::random().description().substr(1)] = "refused";
    std::string text = "{";
    for (const auto& [key, value] : old)
        text += (text.size() > 1 ? "," : "") + std::string("\"") + key + "\":\"" + value + "\"";
    f.home.store.saveBlob(TeamDevicePoller::refusedBlob, text + "}");
    f.poller->ensureTokenRegistered();
    // An id that sorts below all the others; without pins it finishes as nothing to wipe.
    const Guid lowest = *Guid::parse("00000000-1111-4222-8333-444444444444");
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{signer.command(lowest, f.device)})}});
    f.poller->poll();
    const auto refused = f.map(TeamDevicePoller::refusedBlob);
    EXPECT_EQ(refused.size(), 500u);
    EXPECT_EQ(refused.count(lowest.description()), 1u);
    EXPECT_EQ(refused.count(old.begin()->first), 0u);   // the lowest of the others went
    // Members are written in key order.
    const std::string saved = *f.home.store.loadBlob(TeamDevicePoller::refusedBlob);
    EXPECT_EQ(saved.find(lowest.description()), 2u);
}

// Unsigned commands, however many, never push a carried-out wipe out of memory: listed again
// after them it is a replay, and were it forgotten, the organisation's mark refuses it.
TEST(TeamDevicePoller, JunkNeverEvictsACarriedOutWipe)
{
    PollerFixture f;
    Signer signer;
    FakeVault vault;
    signer.pin(f.home.store);
    f.poller->ensureTokenRegistered();
    f.poller->attachVault(vault.applier());
    vault.openFor = Ann;
    const Guid wipe = Guid::random();
    const JSONValue genuine = signer.command(wipe, f.device);
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{genuine})}});
    f.poller->poll();
    ASSERT_EQ(f.acks.back(), "wiped|");

    // The person is back in the organisation, with its items, and its first policy pins the
    // administrator's key again.
    TeamPolicy policy;
    policy.orgId = Org;
    policy.serverTime = dateFromSeconds(T0 - 10);
    policy.adminSignKeys = {{Admin, Guid::random(), signer.spki, "", dateFromSeconds(T0 - 3600)}};
    PinRecord::merge(PinRecord::load(f.home.store, Org), PinRecord::commandMark(f.home.store, Org), Org, Ann, policy,
                     dateFromSeconds(T0 - 10))
        .save(f.home.store);
    data::ClientRow client;
    client.id = Guid::random();
    client.orgId = Org;
    client.createdBy = Admin;
    vault.data.clients.push_back(client);
    JSONValue::Array junk;
    for (int i = 0; i < 5000; ++i) {
        JSONValue forged = genuine;
        forged.objectValue()->set("id", JSONValue(Guid::random().description()));
        forged.objectValue()->set("signature", JSONValue("AAAA"));
        junk.push_back(std::move(forged));
    }
    junk.push_back(genuine);
    f.answer = JSONValue::obj({{"commands", JSONValue(std::move(junk))}});
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "wiped|Already processed.");
    EXPECT_EQ(vault.data.clients.size(), 1u);
    EXPECT_EQ(f.map(TeamDevicePoller::processedBlob).size(), 1u);
    EXPECT_EQ(f.map(TeamDevicePoller::refusedBlob).size(), TeamDevicePoller::maxProcessed);

    // Even with its record lost, the carried-out command's mark refuses it and its like.
    f.home.store.deleteBlob(TeamDevicePoller::processedBlob);
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{genuine})}});
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "refused|A newer command of this organisation was already handled on this device.");
    EXPECT_EQ(vault.data.clients.size(), 1u);
}

// A genuine wipe that found nothing here, pushed out of the refused record by junk, is not
// carried out once the person joins the organisation: it is older than the mark it left.
TEST(TeamDevicePoller, AWipeThatFoundNothingIsNotRevivedByAJoin)
{
    PollerFixture f;
    Signer signer;
    FakeVault vault;
    f.poller->ensureTokenRegistered();
    f.poller->attachVault(vault.applier());
    vault.openFor = Ann;
    // An id that sorts below every other, so it is the first to be pushed out.
    const Guid wipe = *Guid::parse("00000000-1111-4222-8333-444444444444");
    const JSONValue genuine = signer.command(wipe, f.device);
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{genuine})}});
    f.poller->poll();
    ASSERT_EQ(f.acks.back(), "nothing_to_wipe|");
    JSONValue::Array junk;
    for (size_t i = 0; i < 2 * TeamDevicePoller::maxProcessed; ++i) {
        JSONValue forged = genuine;
        forged.objectValue()->set("id", JSONValue(Guid::random().description()));
        forged.objectValue()->set("signature", JSONValue("AAAA"));
        junk.push_back(std::move(forged));
    }
    f.answer = JSONValue::obj({{"commands", JSONValue(std::move(junk))}});
    f.poller->poll();
    ASSERT_EQ(f.map(TeamDevicePoller::refusedBlob).count(wipe.description()), 0u);

    // The person joins: the first policy pins the administrator's key, made before the wipe.
    TeamPolicy policy;
    policy.orgId = Org;
    policy.serverTime = dateFromSeconds(T0 + 60);
    policy.adminSignKeys = {{Admin, Guid::random(), signer.spki, "", dateFromSeconds(T0 - 3600)}};
    PinRecord::merge(PinRecord::load(f.home.store, Org), PinRecord::commandMark(f.home.store, Org), Org, Ann, policy,
                     dateFromSeconds(T0 + 60))
        .save(f.home.store);
    f.answer = JSONValue::obj({{"commands", JSONValue(JSONValue::Array{genuine})}});
    f.poller->poll();
    EXPECT_EQ(f.acks.back(), "refused|A newer command of this organisation was already handled on this device.");
    EXPECT_EQ(vault.data.clients.size(), 1u);
}

TEST(TeamDevicePoller, TheLoopPollsAtOnceAndEndsInItsSleep)
{
    PollerFixture f;
    f.poller->ensureTokenRegistered();
    std::promise<void> polled;
    f.api->onDevicePoll = [&](const Guid&, const std::string&) {
        if (f.api->count("devicePoll") == 1)
            polled.set_value();
        return JSONValue();
    };
    platform::CancelSource cancel;
    std::thread loop([&] { f.poller->run(cancel.token()); });
    ASSERT_EQ(polled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    cancel.cancel();
    loop.join();
    EXPECT_EQ(f.api->count("devicePoll"), 1u);
}

TEST(TeamDevicePoller, APollVerifiesWipesAndAcknowledgesAgainstTheBackend)
{
    testsupport::Backend backend;
    auto signUp = [&](const std::string& email) {
        auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto answer = client->send("POST", "/auth/v1/signup",
                                         JSONValue::obj({{"email", email}, {"password", "correct horse"}}));
        client->setSession(data::SupabaseClient::parseSession(*answer));
        return client;
    };
    auto admin = signUp("admin@example.test");
    auto member = signUp("ann@example.test");
    const std::string adminId = admin->session()->user.id, memberId = member->session()->user.id;
    const std::string org = admin->rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'operator')",
                "[\"" + org + "\",\"" + memberId + "\"]");
    Signer signer;
    const std::string keyId = JSONValue::parse(backend.sql(
        "insert into public.team_admin_sign_keys (org_id, user_id, public_key, created_at) values (%s, %s, %s, "
        "now() - interval '1 day') returning id",
        "[\"" + org + "\",\"" + adminId + "\",\"" + signer.spki + "\"]")).arrayValue()->front().find("id")->stringValue().value();

    // The member's device: the policy's keys are pinned, the token registered.
    TeamHome home;
    auto memberApi = std::make_shared<SupabaseTeamApi>(member);
    TeamPolicyService policy(memberApi, home.store, *Guid::parse(memberId), *Guid::parse(org));
    ASSERT_TRUE(policy.refresh());   // which pins the policy's keys
    const Guid device = Guid::random();
    auto anonymous = std::make_shared<SupabaseTeamApi>(
        std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey())));
    TeamDevicePoller registrar(memberApi, home.store, device);
    registrar.ensureTokenRegistered();
    TeamDevicePoller poller(anonymous, home.store, device);
    EXPECT_TRUE(poller.hasToken());

    // The administrator leaves a signed wipe for the device.
    const Guid command = Guid::random();
    const std::string issued = data::Timestamp::now().roundTripText().substr(0, 19) + "Z";
    const std::string text = TeamCrypto::wipeSignedString(command.description(), org, memberId, device.description(),
                                                          "wipe_org_vault", issued, "n-1");
    backend.sql("insert into public.team_device_commands (id, org_id, target_user_id, target_device_id, issued_at, nonce, "
                "signature, expires_at, issued_by, sign_key_id) values (%s, %s, %s, %s, %s, 'n-1', %s, "
                "now() + interval '1 hour', %s, %s)",
                "[\"" + command.description() + "\",\"" + org + "\",\"" + memberId + "\",\"" + device.description()
                    + "\",\"" + issued + "\",\"" + signer.py.run("sign", {signer.py.file(signer.pkcs8), signer.py.file(text)})
                    + "\",\"" + adminId + "\",\"" + keyId + "\"]");
    FakeVault vault;
    vault.data.clients[0].orgId = *Guid::parse(org);
    vault.openFor = *Guid::parse(memberId);
    poller.attachVault(vault.applier());
    std::vector<WipeNotice> notices;
    poller.onNotice = [&](const WipeNotice& notice) { notices.push_back(notice); };

    EXPECT_EQ(poller.poll(), 1);
    EXPECT_TRUE(vault.data.clients.empty());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].result, "wiped");
    const JSONValue acks = JSONValue::parse(backend.sql("select result, detail from public.team_device_acks"));
    ASSERT_EQ(acks.arrayValue()->size(), 1u);
    EXPECT_EQ(acks.arrayValue()->front().find("result")->stringValue(), "wiped");
    EXPECT_EQ(poller.poll(), 0);   // answered: no longer listed
}
