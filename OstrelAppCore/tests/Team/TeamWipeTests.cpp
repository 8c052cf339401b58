// Remote wipes: pinned administrator keys and their first-sight times, the signed command and
// every step of its check in order (commands signed by an independent implementation), and
// the wipe of one organisation's items from the vault.

#include "OstrelAppCore/Team/TeamPins.h"
#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelAppCore/Team/TeamWipe.h"

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelVault/VaultData.h"

#include "TeamFixtures.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;

namespace {

const Guid Org = *Guid::parse("c1c1c1c1-1111-4222-8333-444444444444");
const Guid Ann = *Guid::parse("c2c2c2c2-1111-4222-8333-444444444444");
const Guid Bob = *Guid::parse("c3c3c3c3-1111-4222-8333-444444444444");
const double T0 = 1'700'000'000.0;

// A key whose bytes are its name: its fingerprint is what this device computes for it.
AdminSignKey key(const std::string& name, std::optional<double> createdAt)
{
    AdminSignKey k;
    k.userId = Ann;
    k.keyId = Guid::random();
    k.publicKey = platform::Crypto::base64(asBytes("key " + name));
    k.fingerprint = "served-" + name;   // what the backend says is never the key's identity
    if (createdAt)
        k.createdAt = dateFromSeconds(*createdAt);
    return k;
}

std::string fp(const std::string& name)
{
    return adminKeyFingerprint(platform::Crypto::base64(asBytes("key " + name)));
}

TeamPolicy policyOf(std::vector<AdminSignKey> keys, const std::optional<std::string>& auditKey, double serverTime)
{
    TeamPolicy policy;
    policy.orgId = Org;
    policy.serverTime = dateFromSeconds(serverTime);
    policy.adminSignKeys = std::move(keys);
    policy.audit.enabled = true;
    policy.audit.epoch = auditKey ? static_cast<int64_t>(auditKey->size()) : 0;
    policy.audit.keyId = auditKey ? std::optional("k-" + *auditKey) : std::nullopt;
    if (auditKey) {
        policy.audit.publicKey = platform::Crypto::base64(asBytes("key " + *auditKey));
        policy.audit.fingerprint = adminKeyFingerprint(*policy.audit.publicKey);
    }
    return policy;
}

double seen(const PinRecord& record, const std::string& name)
{
    for (const auto& pinned : record.keys)
        if (pinned.fingerprint == fp(name))
            return secondsSinceEpoch(pinned.firstSeen);
    return -1;
}

using Kind = KeyChange::Kind;

} // namespace

TEST(TeamPins, TheFirstPolicyPinsAndWhatComesLaterWaitsToBeShown)
{
    // A fresh record back-dates keys to their creation when that is earlier, and pins the
    // audit key; nothing is waiting to be shown.
    PinRecord record = PinRecord::merge(std::nullopt, std::nullopt, Org, Ann,
                                        policyOf({key("aa", T0 - 500), key("bb", T0 + 500), key("cc", std::nullopt),
                                                  key("aa", T0 - 900)},
                                                 "A", T0),
                                        dateFromSeconds(T0 + 5));
    EXPECT_EQ(record.userId, Ann);
    EXPECT_DOUBLE_EQ(secondsSinceEpoch(record.joinedAt), T0);
    ASSERT_EQ(record.keys.size(), 3u);   // one entry per key
    EXPECT_DOUBLE_EQ(seen(record, "aa"), T0 - 500);
    EXPECT_DOUBLE_EQ(seen(record, "bb"), T0);
    EXPECT_DOUBLE_EQ(seen(record, "cc"), T0);
    ASSERT_TRUE(record.audit);
    EXPECT_EQ(record.audit->fingerprint, fp("A"));
    EXPECT_TRUE(record.unshown().empty());

    // Later: a key added, one dropped, another audit key. None of it takes effect: the new key
    // is only offered, the dropped one stays pinned for what came before, and sealing stays
    // with the pinned audit key.
    const TeamPolicy later = policyOf({key("dd", T0 - 900), key("aa", T0 - 500), key("cc", std::nullopt)}, "B", T0 + 50);
    record = PinRecord::merge(record, std::nullopt, Org, Ann, later, dateFromSeconds(T0 + 100));
    EXPECT_EQ(seen(record, "dd"), -1);
    EXPECT_DOUBLE_EQ(seen(record, "bb"), T0);
    EXPECT_EQ(record.keys[1].droppedAt, dateFromSeconds(T0 + 100));
    EXPECT_EQ(record.unshown(), (std::vector<KeyChange>{{Kind::AdminKeyAdded, "", fp("dd")},
                                                        {Kind::AdminKeyDropped, fp("bb"), ""},
                                                        {Kind::AuditKeyChanged, fp("A"), fp("B")}}));
    EXPECT_EQ(record.sealingAudit(later.audit).publicKey, platform::Crypto::base64(asBytes("key A")));
    EXPECT_EQ(record.sealingAudit(later.audit).epoch, 1);
    // The same answer again changes nothing: the offer keeps its first time, the drop its own.
    const PinRecord again = PinRecord::merge(record, std::nullopt, Org, Ann, later, dateFromSeconds(T0 + 150));
    EXPECT_EQ(again, record);

    // Shown: from that moment, not from the answer's time or the key's creation.
    record.acknowledge(record.unshown(), dateFromSeconds(T0 + 200));
    EXPECT_TRUE(record.unshown().empty());
    EXPECT_DOUBLE_EQ(seen(record, "dd"), T0 + 200);
    EXPECT_EQ(record.sealingAudit(later.audit).publicKey, later.audit.publicKey);
    EXPECT_EQ(record.sealingAudit(later.audit).keyId, "k-B");

    // A dropped key that comes back is offered like a new one; shown, it counts from then.
    record = PinRecord::merge(record, std::nullopt, Org, Ann,
                              policyOf({key("dd", 0), key("aa", 0), key("cc", 0), key("bb", 0)}, "B", T0 + 300),
                              dateFromSeconds(T0 + 300));
    EXPECT_EQ(record.unshown(), (std::vector<KeyChange>{{Kind::AdminKeyAdded, "", fp("bb")}}));
    record.acknowledge(record.unshown(), dateFromSeconds(T0 + 400));
    EXPECT_DOUBLE_EQ(seen(record, "bb"), T0 + 400);
    EXPECT_EQ(record.keys[1].droppedAt, std::nullopt);

    // An offer the policy stops listing goes without a word; only what was shown is taken.
    record = PinRecord::merge(record, std::nullopt, Org, Ann,
                              policyOf({key("dd", 0), key("aa", 0), key("cc", 0), key("bb", 0), key("ee", 0),
                                        key("ff", 0)}, "C", T0 + 500),
                              dateFromSeconds(T0 + 500));
    record.acknowledge({{Kind::AdminKeyAdded, "", fp("ee")}, {Kind::AuditKeyChanged, fp("B"), fp("X")}},
                       dateFromSeconds(T0 + 510));
    EXPECT_DOUBLE_EQ(seen(record, "ee"), T0 + 510);
    EXPECT_EQ(record.unshown(), (std::vector<KeyChange>{{Kind::AdminKeyAdded, "", fp("ff")},
                                                        {Kind::AuditKeyChanged, fp("B"), fp("C")}}));
    record = PinRecord::merge(record, std::nullopt, Org, Ann,
                              policyOf({key("dd", 0), key("aa", 0), key("cc", 0), key("bb", 0), key("ee", 0)}, "B",
                                       T0 + 600),
                              dateFromSeconds(T0 + 600));
    EXPECT_TRUE(record.unshown().empty());

    // No audit key listed at all: nothing new to seal to, and the pin stays.
    record = PinRecord::merge(record, std::nullopt, Org, Ann,
                              policyOf({key("dd", 0), key("aa", 0), key("cc", 0), key("bb", 0), key("ee", 0)},
                                       std::nullopt, T0 + 700),
                              dateFromSeconds(T0 + 700));
    EXPECT_EQ(record.audit->fingerprint, fp("B"));
    EXPECT_TRUE(record.unshown().empty());
}

TEST(TeamPins, AnotherPersonAnEarlierRecordAndALaterFirstAuditKey)
{
    const PinRecord ann = PinRecord::merge(std::nullopt, std::nullopt, Org, Ann,
                                           policyOf({key("aa", T0 - 500)}, std::nullopt, T0), dateFromSeconds(T0));
    // No audit key at first: the first one listed later is a change, shown like any other.
    const TeamPolicy withAudit = policyOf({key("aa", T0 - 500)}, "A", T0 + 10);
    PinRecord later = PinRecord::merge(ann, std::nullopt, Org, Ann, withAudit, dateFromSeconds(T0 + 10));
    EXPECT_EQ(later.unshown(), (std::vector<KeyChange>{{Kind::AuditKeyChanged, "", fp("A")}}));
    EXPECT_FALSE(later.sealingAudit(withAudit.audit).canSeal());

    // Another person on this device starts a record of their own; keys still listed keep
    // their time, the others are back-dated as on a first sight.
    const PinRecord bob = PinRecord::merge(ann, dateFromSeconds(T0 - 5), Org, Bob,
                                           policyOf({key("aa", T0 - 500), key("ee", T0 - 50)}, "A", T0 + 400),
                                           dateFromSeconds(T0 + 400));
    EXPECT_EQ(bob.userId, Bob);
    EXPECT_DOUBLE_EQ(secondsSinceEpoch(bob.joinedAt), T0 + 400);
    EXPECT_DOUBLE_EQ(seen(bob, "aa"), T0 - 500);
    EXPECT_DOUBLE_EQ(seen(bob, "ee"), T0 - 50);
    EXPECT_TRUE(bob.unshown().empty());
    EXPECT_EQ(bob.newestCommand, dateFromSeconds(T0 - 5));   // the organisation's mark carries over

    // A record written before audit keys were pinned pins its next one without a word.
    PinRecord old = ann;
    old.auditPinned = false;
    old = PinRecord::merge(old, std::nullopt, Org, Ann, withAudit, dateFromSeconds(T0 + 20));
    EXPECT_TRUE(old.unshown().empty());
    EXPECT_EQ(old.sealingAudit(withAudit.audit), withAudit.audit);
}

TEST(TeamPins, ReadingTheBlobAndWhatAWipeLeaves)
{
    TeamHome home;
    const std::string name = PinRecord::name(Org);
    EXPECT_EQ(name, "team-pins-" + Org.compact());
    home.store.saveBlob(name, R"({"userId":"not an id","keys":[]})");
    EXPECT_EQ(PinRecord::load(home.store, Org), std::nullopt);
    home.store.saveBlob(name, "{{");
    EXPECT_EQ(PinRecord::load(home.store, Org), std::nullopt);
    const auto before = teamNow();
    home.store.saveBlob(name, R"({"orgId":"00000000-0000-0000-0000-000000000000","userId":")" + Ann.description()
                                  + R"(","keys":[{"fingerprint":"aa","publicKey":"k","firstSeen":"2024-01-01T00:00:00Z"},
                                      {"fingerprint":"bb","publicKey":"k"},{"fingerprint":"cc","publicKey":"k",
                                      "firstSeen":"soon"},"x",{"fingerprint":"dd","publicKey":"k","firstSeen":
                                      "2024-01-02T00:00:00.0000000+00:00","droppedAt":"2024-01-03T00:00:00Z"}]})");
    auto record = PinRecord::load(home.store, Org);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->orgId, Org);   // the blob's own "orgId" is not read
    EXPECT_GE(record->joinedAt, before);
    ASSERT_EQ(record->keys.size(), 2u);
    EXPECT_EQ(record->keys[0].fingerprint, "aa");
    EXPECT_EQ(record->keys[1].fingerprint, "dd");
    EXPECT_TRUE(record->keys[1].droppedAt);
    EXPECT_FALSE(record->auditPinned);   // written before audit keys were pinned

    // Everything a record holds reads back as it was saved.
    *record = PinRecord::merge(*record, std::nullopt, Org, Ann, policyOf({key("aa", 0), key("zz", 0)}, "A", T0),
                               dateFromSeconds(T0));
    *record = PinRecord::merge(*record, std::nullopt, Org, Ann, policyOf({key("zz", 0)}, "B", T0),
                               dateFromSeconds(T0 + 1));
    record->newestCommand = dateFromSeconds(T0 - 60);
    record->joinedAt = dateFromSeconds(T0 - 7);
    record->save(home.store);
    EXPECT_EQ(PinRecord::load(home.store, Org), record);
    const JSONValue saved = JSONValue::parse(*home.store.loadBlob(name));
    EXPECT_EQ(saved.find("orgId")->stringValue(), Org.description());
    EXPECT_EQ(saved.find("keys")->arrayValue()->front().find("firstSeen")->stringValue(),
              "2024-01-01T00:00:00.0000000+00:00");

    // A newer command raises the mark, an older one does not; clearing keeps the mark alone,
    // which reads as no record.
    PinRecord::markCommand(home.store, Org, dateFromSeconds(T0 - 90));
    EXPECT_EQ(PinRecord::commandMark(home.store, Org), dateFromSeconds(T0 - 60));
    PinRecord::markCommand(home.store, Org, dateFromSeconds(T0));
    EXPECT_EQ(PinRecord::load(home.store, Org)->newestCommand, dateFromSeconds(T0));
    EXPECT_TRUE(PinRecord::clear(home.store, Org));
    EXPECT_EQ(PinRecord::load(home.store, Org), std::nullopt);
    EXPECT_EQ(PinRecord::commandMark(home.store, Org), dateFromSeconds(T0));
    EXPECT_FALSE(PinRecord::clear(home.store, Org));
    EXPECT_EQ(PinRecord::commandMark(home.store, Org), dateFromSeconds(T0));
}

namespace {

// A command signed in Python with a P-256 key the device pinned an hour before its issue.
struct SignedCommand {
    PythonCrypto py;
    std::string spki, pkcs8;
    Guid device = Guid::random();
    JSONValue json;
    PinRecord pins;

    SignedCommand()
    {
        const std::string pair = py.run("p256-pair", {});
        spki = pair.substr(0, pair.find('\n'));
        pkcs8 = pair.substr(pair.find('\n') + 1);
        pkcs8.pop_back();
        json = JSONValue::parse(R"({"id":"d1d1d1d1-1111-4222-8333-444444444444","orgId":")" + Org.description()
                                + R"(","kind":"wipe_org_vault","targetUserId":")" + Ann.description()
                                + R"(","targetDeviceId":")" + device.description()
                                + R"(","issuedAt":"2023-11-14T22:13:20Z","nonce":"n-1","signature":"","expiresAt":"2023-11-15T22:13:20Z",
                                   "reason":"laptop lost","issuer":{"userId":")" + Bob.description()
                                + R"(","signKeyId":"key-1","signKeyPublic":")" + spki + R"(","isAdminNow":true}})");
        sign();
        pins = PinRecord{Org, Ann, dateFromSeconds(T0 - 7200),
                         {{"00", "x", dateFromSeconds(T0 - 9000)},
                          {TeamCrypto::fingerprint(spki), spki, dateFromSeconds(T0 - 3600)}}};
    }
    // Signs what WipeCommand::signedText gives for the JSON as it now stands.
    void sign()
    {
        const auto command = WipeCommand::parse(json);
        if (!command)
            throw std::runtime_error("the command does not parse: " + json.text());
        signOver(command->signedText());
    }
    void signOver(const std::string& text)
    {
        json.objectValue()->set("signature", JSONValue(py.run("sign", {py.file(pkcs8), py.file(text)})));
    }
    void set(const std::string& key, JSONValue value) { json.objectValue()->set(key, std::move(value)); }
    void setIssuer(const std::string& key, JSONValue value)
    {
        JSONValue issuer = *json.find("issuer");
        issuer.objectValue()->set(key, std::move(value));
        set("issuer", std::move(issuer));
    }
    WipeCheck check(std::optional<PinRecord> record, double now = T0)
    {
        const auto command = WipeCommand::parse(json);
        if (!command)
            return {WipeVerdict::Refused, "(did not parse)"};
        return TeamWipeVerifier::check(*command, device, record, dateFromSeconds(now));
    }
};

} // namespace

TEST(TeamWipeCommand, ParseAndTheSignedText)
{
    SignedCommand c;
    c.set("id", JSONValue("{D1D1D1D1-1111-4222-8333-444444444444}"));
    c.set("orgId", JSONValue(Org.compact()));
    const auto command = WipeCommand::parse(c.json);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->signedText(), "ostrel-cmd-v1\nd1d1d1d1-1111-4222-8333-444444444444\n" + Org.description() + "\n"
                                         + Ann.description() + "\n" + c.device.description()
                                         + "\nwipe_org_vault\n2023-11-14T22:13:20Z\nn-1");
    EXPECT_EQ(command->reason, "laptop lost");
    EXPECT_EQ(command->issuer.signKeyId, "key-1");
    ASSERT_TRUE(command->expiresAt);
    EXPECT_DOUBLE_EQ(secondsSinceEpoch(*command->expiresAt), T0 + 86400);
    // Signed over the canonical text, it verifies; signed over the text as sent, it does not.
    c.sign();
    EXPECT_EQ(c.check(c.pins), (WipeCheck{WipeVerdict::Verified, ""}));
    c.signOver("ostrel-cmd-v1\n{D1D1D1D1-1111-4222-8333-444444444444}\n" + Org.compact() + "\n" + Ann.description() + "\n"
               + c.device.description() + "\nwipe_org_vault\n2023-11-14T22:13:20Z\nn-1");
    EXPECT_EQ(c.check(c.pins).detail, "The signature doesn't match the command.");

    for (const char* missing : {"id", "orgId", "kind", "targetUserId", "targetDeviceId", "issuedAt", "nonce", "signature",
                                "issuer"}) {
        SCOPED_TRACE(missing);
        JSONValue broken = c.json;
        erase_if(broken.objectValue()->members, [&](const auto& m) { return m.key == missing; });
        EXPECT_EQ(WipeCommand::parse(broken), std::nullopt);
    }
    c.setIssuer("signKeyPublic", JSONValue(3));
    EXPECT_EQ(WipeCommand::parse(c.json), std::nullopt);
    EXPECT_EQ(WipeCommand::parse(JSONValue::parse("[]")), std::nullopt);
}

TEST(TeamWipeCommand, TheStepsOfTheCheckInOrder)
{
    using Fault = std::function<void(SignedCommand&, std::optional<PinRecord>&)>;
    struct Step { const char* detail; Fault fault; };
    const std::vector<Step> steps = {
        {"Unknown command kind.", [](SignedCommand& c, auto&) { c.set("kind", JSONValue("wipe_everything")); }},
        {"The command names another device.",
         [](SignedCommand& c, auto&) { c.set("targetDeviceId", JSONValue(Guid::random().description())); }},
        {"The command has expired.", [](SignedCommand& c, auto&) { c.set("expiresAt", JSONValue("2023-11-14T22:13:20Z")); }},
        {"The issue time isn't in the expected form.",
         [](SignedCommand& c, auto&) { c.set("issuedAt", JSONValue("2023-11-14T22:13:20.5Z")); }},
        {"The command is dated in the future.",
         [](SignedCommand& c, auto&) { c.set("issuedAt", JSONValue("2023-11-14T22:23:21Z")); }},
        // A genuine command eight days old whose unsigned expiry was moved on: refused all the same.
        {"The command was issued more than 7 days ago, longer than any command stays valid.",
         [](SignedCommand& c, auto&) { c.set("issuedAt", JSONValue("2023-11-06T22:13:20Z")); }},
        {"This device has no data of that organisation.", [](SignedCommand&, auto& pins) { pins.reset(); }},
        {"The command is for another person's account on this device.",
         [](SignedCommand&, auto& pins) { pins->userId = Bob; }},
        {"The signing key is not valid.", [](SignedCommand& c, auto&) { c.setIssuer("signKeyPublic", JSONValue("a\nb=")); }},
        {"The signing key is not valid.", [](SignedCommand& c, auto&) { c.setIssuer("fingerprint", JSONValue("ab12")); }},
        {"The signature doesn't match the command.", [](SignedCommand& c, auto&) { c.set("nonce", JSONValue("n-2")); }},
        {"The issuer is not an administrator any more.",
         [](SignedCommand& c, auto&) { c.setIssuer("isAdminNow", JSONValue("true")); }},
        {"This device has not seen the issuer's key before. Ask another administrator.",
         [](SignedCommand&, auto& pins) { pins->keys.pop_back(); }},
        {"The issuer's key was first seen by this device after the command was issued.",
         [](SignedCommand&, auto& pins) { pins->keys.back().firstSeen = dateFromSeconds(T0); }},
        {"The issuer's key had been removed from the organisation when the command was issued.",
         [](SignedCommand&, auto& pins) { pins->keys.back().droppedAt = dateFromSeconds(T0); }},
        {"A newer command of this organisation was already handled on this device.",
         [](SignedCommand&, auto& pins) { pins->newestCommand = dateFromSeconds(T0); }},
    };
    // Each case breaks its own step and every later one, so the first failing step shows.
    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(steps[k].detail);
        SignedCommand c;
        std::optional<PinRecord> pins = c.pins;
        for (size_t later = steps.size(); later-- > k;)
            steps[later].fault(c, pins);
        const WipeCheck result = c.check(pins);
        EXPECT_EQ(result.detail, steps[k].detail);
        EXPECT_EQ(result.verdict, k == 6 ? WipeVerdict::NothingToWipe : WipeVerdict::Refused);
    }
}

TEST(TeamWipeCommand, TimesAndFingerprintsAtTheirEdges)
{
    struct Case { const char* name; std::function<void(SignedCommand&)> change; double now; std::string detail; };
    const Case cases[] = {
        {"no expiry", [](SignedCommand& c) {
             erase_if(c.json.objectValue()->members, [](const auto& m) { return m.key == "expiresAt"; });
         }, T0, "The command has expired."},
        {"an expiry that does not read", [](SignedCommand& c) { c.set("expiresAt", JSONValue("tomorrow")); }, T0,
         "The command has expired."},
        {"a numeric offset", [](SignedCommand& c) { c.set("issuedAt", JSONValue("2023-11-14T22:13:20+00")); c.sign(); },
         T0, "The issue time isn't in the expected form."},
        {"a blank for the T", [](SignedCommand& c) { c.set("issuedAt", JSONValue("2023-11-14 22:13:20Z")); c.sign(); }, T0,
         "The issue time isn't in the expected form."},
        {"month 13", [](SignedCommand& c) { c.set("issuedAt", JSONValue("2023-13-14T22:13:20Z")); c.sign(); }, T0,
         "The issue time isn't in the expected form."},
        {"600 seconds ahead", [](SignedCommand&) {}, T0 - 600, ""},
        {"601 seconds ahead", [](SignedCommand&) {}, T0 - 601, "The command is dated in the future."},
        {"an upper-case fingerprint", [](SignedCommand& c) {
             std::string upper = TeamCrypto::fingerprint(c.spki);
             for (char& ch : upper)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             c.setIssuer("fingerprint", JSONValue(upper));
         }, T0, ""},
        {"an empty fingerprint", [](SignedCommand& c) { c.setIssuer("fingerprint", JSONValue("")); }, T0, ""},
        {"pinned at the issue time", [](SignedCommand& c) { c.pins.keys.back().firstSeen = dateFromSeconds(T0); }, T0,
         "The issuer's key was first seen by this device after the command was issued."},
        {"seven days old, its expiry moved on", [](SignedCommand& c) { c.set("expiresAt", JSONValue("2024-01-01T00:00:00Z")); },
         T0 + 7 * 86400, ""},
        {"a second more", [](SignedCommand& c) { c.set("expiresAt", JSONValue("2024-01-01T00:00:00Z")); },
         T0 + 7 * 86400 + 1, "The command was issued more than 7 days ago, longer than any command stays valid."},
        {"a key dropped after the issue", [](SignedCommand& c) { c.pins.keys.back().droppedAt = dateFromSeconds(T0 + 1); },
         T0, ""},
        {"a newer command carried out before",
         [](SignedCommand& c) { c.pins.newestCommand = dateFromSeconds(T0 + 1); }, T0,
         "A newer command of this organisation was already handled on this device."},
        {"an older command carried out before",
         [](SignedCommand& c) { c.pins.newestCommand = dateFromSeconds(T0 - 1); }, T0, ""},
        {"a DER signature", [](SignedCommand& c) {
             c.set("signature", JSONValue(c.py.run("sign-der", {c.py.file(c.pkcs8),
                                                                c.py.file(WipeCommand::parse(c.json)->signedText())})));
         }, T0, "The signature doesn't match the command."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedCommand command;
        c.change(command);
        const WipeCheck result = command.check(command.pins, c.now);
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_EQ(result.verdict, c.detail.empty() ? WipeVerdict::Verified : WipeVerdict::Refused);
    }
    // Without pins the verdict is "nothing to wipe" even with a wrong signature.
    SignedCommand unsigned_;
    unsigned_.set("signature", JSONValue("AAAA"));
    EXPECT_EQ(unsigned_.check(std::nullopt).verdict, WipeVerdict::NothingToWipe);
}

TEST(TeamVaultWipe, RemovesWhatIsSharedOrMadeByOthersAndKeepsTheRest)
{
    const Guid other = Guid::random();   // another organisation
    vault::VaultData vault;
    auto folder = [&](const Guid& org, const Guid& by, std::optional<Guid> parent = std::nullopt) {
        data::Folder f;
        f.id = Guid::random();
        f.orgId = org;
        f.createdBy = by;
        f.parentId = parent;
        vault.folders.push_back(f);
        return f.id;
    };
    auto client = [&](const Guid& org, const Guid& by, std::optional<Guid> in, std::optional<Guid> credential) {
        data::ClientRow c;
        c.id = Guid::random();
        c.orgId = org;
        c.createdBy = by;
        c.folderId = in;
        c.credentialId = credential;
        vault.clients.push_back(c);
        vault.stamps["client:" + c.id.description()] = data::Timestamp::now();
        return c.id;
    };
    const Guid sharedSecret = Guid::random(), accountSecret = Guid::random(), lostSecret = Guid::random();
    vault.secrets = {{sharedSecret, "{}"}, {accountSecret, "{}"}, {lostSecret, "{}"}};

    const Guid sharedFolder = folder(Org, Ann), byBobFolder = folder(Org, Bob), myFolder = folder(Org, Ann);
    const Guid childFolder = folder(Org, Ann, sharedFolder);
    const Guid mine = client(Org, Ann, myFolder, std::nullopt);
    const Guid byBob = client(Org, Bob, std::nullopt, lostSecret);
    const Guid registered = client(Org, Ann, sharedFolder, sharedSecret);
    const Guid theirs = client(other, Bob, sharedFolder, std::nullopt);   // another organisation, in a removed folder
    data::AccountRow account;
    account.id = Guid::random();
    account.orgId = Org;
    account.createdBy = Ann;
    account.shared = true;
    account.credentialId = accountSecret;
    vault.accounts.push_back(account);
    data::ClientRow keeper;   // the person's own client naming a secret a removed one names too
    keeper.id = Guid::random();
    keeper.orgId = Guid::empty;
    keeper.createdBy = Ann;
    keeper.credentialId = sharedSecret;
    vault.clients.push_back(keeper);
    data::SnippetRow snippet;
    snippet.id = Guid::random();
    snippet.orgId = Org;
    snippet.createdBy = Ann;
    snippet.shared = true;
    vault.snippets.push_back(snippet);
    data::SnippetRow ownSnippet = snippet;
    ownSnippet.id = Guid::random();
    ownSnippet.shared = false;
    vault.snippets.push_back(ownSnippet);
    auto favourite = [&](const Guid& org, std::optional<Guid> ref) {
        data::FavoriteRow f;
        f.id = Guid::random();
        f.orgId = org;
        f.refId = ref;
        vault.favorites.push_back(f);
    };
    favourite(Org, byBob);
    favourite(Org, mine);
    favourite(other, byBob);
    favourite(Org, std::nullopt);
    auto history = [&](std::optional<Guid> id) {
        data::HistoryRow h;
        h.clientId = id;
        vault.history.push_back(h);
    };
    history(byBob);
    history(byBob);
    history(mine);
    history(std::nullopt);
    const TeamSharedItems registry{{sharedFolder}, {registered}, {}, {}};
    vault.settings[TeamVaultScope::settingKey(Org)] = registry.json().text();
    vault.settings["other.setting"] = "x";

    const WipeCounts counts = TeamVaultScope::wipe(vault, Org, Ann);
    EXPECT_EQ(counts, (WipeCounts{2, 2, 1, 1, 2, 1, 2}));
    EXPECT_EQ(counts.total(), 11);
    std::vector<Guid> clients;
    for (const auto& c : vault.clients)
        clients.push_back(c.id);
    EXPECT_EQ(clients, (std::vector<Guid>{mine, theirs, keeper.id}));
    EXPECT_EQ(vault.clients[1].folderId, std::nullopt);     // its folder went
    EXPECT_EQ(vault.clients[0].folderId, myFolder);
    ASSERT_EQ(vault.folders.size(), 2u);   // the shared one and the one another member made went
    EXPECT_NE(vault.folders[0].id, byBobFolder);
    EXPECT_EQ(vault.folders[0].id, myFolder);
    EXPECT_EQ(vault.folders[1].id, childFolder);
    EXPECT_EQ(vault.folders[1].parentId, std::nullopt);
    EXPECT_TRUE(vault.accounts.empty());
    ASSERT_EQ(vault.snippets.size(), 1u);
    EXPECT_EQ(vault.snippets[0].id, ownSnippet.id);
    EXPECT_EQ(vault.secrets.count(lostSecret), 0u);
    EXPECT_EQ(vault.secrets.count(sharedSecret), 1u);   // still named by the person's own client
    EXPECT_EQ(vault.secrets.count(accountSecret), 0u);
    EXPECT_EQ(vault.favorites.size(), 3u);
    EXPECT_EQ(vault.history.size(), 2u);
    EXPECT_EQ(vault.stamps.count("client:" + byBob.description()), 0u);
    EXPECT_EQ(vault.stamps.count("client:" + mine.description()), 1u);
    EXPECT_EQ(vault.settings.count(TeamVaultScope::settingKey(Org)), 0u);
    EXPECT_EQ(vault.settings.count("other.setting"), 1u);

    // A second wipe finds nothing.
    EXPECT_EQ(TeamVaultScope::wipe(vault, Org, Ann), WipeCounts{});
}

TEST(TeamVaultWipe, TheRegistry)
{
    std::map<std::string, std::string> settings;
    const Guid id = Guid::random();
    EXPECT_FALSE(TeamVaultScope::isShared(settings, Org, "client", id));
    settings[TeamVaultScope::settingKey(Org)] =
        R"({"Clients":[3,"not an id",")" + id.description() + R"("],"Folders":"x"})";
    EXPECT_TRUE(TeamVaultScope::isShared(settings, Org, "client", id));
    EXPECT_FALSE(TeamVaultScope::isShared(settings, Org, "folder", id));
    EXPECT_FALSE(TeamVaultScope::isShared(settings, Org, "tunnel", id));
    const TeamSharedItems items{{}, {id}, {}, {}};
    EXPECT_EQ(items.json().text(),
              R"({"Folders":[],"Clients":[")" + id.description() + R"("],"Snippets":[],"Accounts":[]})");
}
