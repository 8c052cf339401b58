// The backend's access rules against people who try what their role must not do, through the
// interface the application uses, on the stand-in with the project's migrations: a person in
// no organisation, a plain member, an administrator of another organisation, a password-only
// session of an account with a second factor, and nobody signed in. Each attempt is judged by
// what it reached or changed (read back as the database owner), not by the kind of refusal.

#include "OstrelData/SupabaseClient.h"

#include "testsupport/Backend.h"
#include "testsupport/Browser.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrel::data;
using ostrel::testsupport::Backend;

namespace {

constexpr const char* Password = "correct horse";
constexpr const char* BobDevice = "6d1c3d5e-0000-4000-8000-00000000b0b0";
constexpr const char* BobToken = "bob-device-poll-token-0123456789abcdef";

std::string jsonText(const std::string& text)
{
    return JSONValue(text).text();
}

// A table in the hosted interface's JSON form, as text, for looking into it.
std::string textOf(const std::vector<JSONValue>& rows)
{
    JSONValue::Array array(rows.begin(), rows.end());
    return JSONValue(std::move(array)).text();
}

size_t rowCount(const Backend& backend, const std::string& statement, const std::vector<std::string>& params)
{
    JSONValue::Array list;
    for (const auto& param : params)
        list.emplace_back(param);
    const auto rows = JSONValue::parse(backend.sql(statement, JSONValue(std::move(list)).text()));
    return rows.arrayValue()->size();
}

// Runs a call whose refusal is expected; a refusal of any kind is not a failure here.
void tryCall(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SupabaseError&) {
    }
}

struct World {
    Backend backend;
    std::string ann, bob, eve, cat, dan;   // user ids
    std::string orgA, orgB, orgC;
    std::string annKeyA, catKeyC, catKeyB;
    std::unique_ptr<SupabaseClient> asAnn, asBob, asEve, asCat, asDan, anonymous;
    Backend::Factor eveFactor;

    std::unique_ptr<SupabaseClient> client()
    {
        return std::make_unique<SupabaseClient>(SupabaseConfig(backend.url(), backend.publishableKey()));
    }

    std::unique_ptr<SupabaseClient> signedUp(const std::string& email, std::string& id)
    {
        auto c = client();
        const auto session = c->signUp(email, Password, email.substr(0, email.find('@')));
        id = session.value().user.id;
        return c;
    }

    void addMember(const std::string& org, const std::string& user, const std::string& role)
    {
        backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, %s)",
                    "[" + jsonText(org) + "," + jsonText(user) + "," + jsonText(role) + "]");
    }

    std::string signKey(SupabaseClient& as, const std::string& org, const std::string& user)
    {
        const auto row = as.insert<JSONValue>(
            "team_admin_sign_keys",
            JSONValue::obj({{"org_id", org}, {"user_id", user}, {"public_key", "AAAAAAAAAAAA"}}));
        return row.find("id")->stringValue().value();
    }

    World()
    {
        asAnn = signedUp("ann@example.test", ann);
        asBob = signedUp("bob@example.test", bob);
        asEve = signedUp("eve@example.test", eve);
        asCat = signedUp("cat@example.test", cat);
        asDan = signedUp("dan@example.test", dan);
        anonymous = client();

        orgA = asAnn->rpc("create_org", JSONValue::obj({{"p_name", "A"}}))->find("id")->stringValue().value();
        orgB = asCat->rpc("create_org", JSONValue::obj({{"p_name", "B"}}))->find("id")->stringValue().value();
        orgC = asCat->rpc("create_org", JSONValue::obj({{"p_name", "C"}}))->find("id")->stringValue().value();
        addMember(orgA, bob, "operator");
        addMember(orgA, eve, "admin");
        backend.sql("update public.profiles set public_key = 'cHVibGlj', enc_private_key = 'sealed-key', "
                    "kdf_params = '{\"salt\":\"c2FsdA\"}', enc_private_key_recovery = 'sealed-recovery'");
        backend.sql("insert into public.team_settings (org_id, record_sessions, audit_enabled) values (%s, true, true)",
                    "[" + jsonText(orgA) + "]");

        annKeyA = signKey(*asAnn, orgA, ann);
        catKeyB = signKey(*asCat, orgB, cat);
        catKeyC = signKey(*asCat, orgC, cat);
        asBob->rpc("team_register_poll_token", JSONValue::obj({{"p_device", BobDevice}, {"p_token", BobToken}}));

        // Eve has an authenticator app; her session below passed only the password.
        eveFactor = backend.addFactor("eve@example.test");
        asEve->signIn("eve@example.test", Password);
    }

    JSONValue command(const std::string& org, const std::string& key, const std::string& targetUser)
    {
        return JSONValue::obj({{"org_id", org},
                               {"target_user_id", targetUser},
                               {"target_device_id", BobDevice},
                               {"issued_at", "2026-01-01T00:00:00.000Z"},
                               {"nonce", "n-" + key.substr(0, 8)},
                               {"signature", "c2ln"},
                               {"expires_at", "2099-01-01T00:00:00Z"},
                               {"sign_key_id", key}});
    }

    size_t memberships(const std::string& user)
    {
        return rowCount(backend, "select 1 from public.org_members where user_id = %s", {user});
    }
};

bool anyHas(const std::vector<JSONValue>& rows, const char* key, const std::string& value)
{
    for (const auto& row : rows)
        if (const auto* member = row.find(key); member && member->stringValue() == value)
            return true;
    return false;
}

bool showsSecrets(const std::vector<JSONValue>& rows)
{
    const std::string text = textOf(rows);
    return text.find("sealed-key") != std::string::npos || text.find("sealed-recovery") != std::string::npos
        || text.find("c2FsdA") != std::string::npos;
}

} // namespace

TEST(BackendRules, EveryHostileAttemptIsRefused)
{
    World w;
    struct Attempt {
        const char* who;
        const char* what;
        std::function<bool()> gotThrough;
    };
    const std::string profileColumns = "select=user_id,email,display_name,public_key";
    const std::string secretColumns = "select=user_id,enc_private_key,kdf_params,enc_private_key_recovery";

    const std::vector<Attempt> attempts = {
        {"outsider", "joins an organisation as its admin", [&] {
             tryCall([&] {
                 w.asDan->insertOnly("org_members", JSONValue::obj({{"org_id", w.orgA}, {"user_id", w.dan},
                                                                    {"role", "admin"}, {"added_by", w.dan}}));
             });
             return w.memberships(w.dan) > 0;
         }},
        {"outsider", "puts another organisation's owner into an organisation of their own", [&] {
             std::string evil;
             tryCall([&] {
                 evil = w.asDan->rpc("create_org", JSONValue::obj({{"p_name", "evil"}}))->find("id")->stringValue().value();
             });
             tryCall([&] {
                 w.asDan->insertOnly("org_members", JSONValue::obj({{"org_id", evil}, {"user_id", w.ann},
                                                                    {"role", "admin"}, {"added_by", w.dan}}));
             });
             tryCall([&] {
                 w.asDan->rpc("org_add_made_account", JSONValue::obj({{"p_org", evil}, {"p_user", w.ann},
                                                                      {"p_role", "admin"}, {"p_custom_role", JSONValue()}}));
             });
             return w.memberships(w.ann) != 1;
         }},
        {"outsider", "reads an organisation, its members and their profiles", [&] {
             std::vector<JSONValue> seen;
             tryCall([&] {
                 for (const auto& row : w.asDan->select<JSONValue>("orgs", "select=id,name"))
                     seen.push_back(row);
                 for (const auto& row : w.asDan->select<JSONValue>("org_members", "select=org_id,user_id"))
                     seen.push_back(row);
                 for (const auto& row : w.asDan->select<JSONValue>("profiles", profileColumns))
                     seen.push_back(row);
             });
             return textOf(seen).find(w.orgA) != std::string::npos || anyHas(seen, "user_id", w.ann);
         }},
        {"outsider", "reads an organisation's policy document", [&] {
             std::optional<JSONValue> answer;
             tryCall([&] { answer = w.asDan->rpc("team_policy_get", JSONValue::obj({{"p_org", w.orgA}})); });
             return answer && answer->text().find("\"ok\"") != std::string::npos;
         }},
        {"plain member", "reads an administrator's sealed private keys and key-derivation parameters", [&] {
             std::vector<JSONValue> seen;
             tryCall([&] { seen = w.asBob->select<JSONValue>("profiles", secretColumns + "&user_id=eq." + w.ann); });
             tryCall([&] {
                 for (const auto& row : w.asBob->select<JSONValue>("profiles", "select=*&user_id=eq." + w.ann))
                     seen.push_back(row);
             });
             return showsSecrets(seen);
         }},
        {"plain member", "gives themselves a role", [&] {
             tryCall([&] {
                 w.asBob->update("org_members", "org_id=eq." + w.orgA + "&user_id=eq." + w.bob,
                                 JSONValue::obj({{"role", "admin"}}));
             });
             return rowCount(w.backend, "select 1 from public.org_members where user_id = %s and role = 'admin'",
                             {w.bob})
                 > 0;
         }},
        {"admin of another organisation", "puts a member of another organisation into theirs", [&] {
             tryCall([&] {
                 w.asCat->insertOnly("org_members", JSONValue::obj({{"org_id", w.orgB}, {"user_id", w.bob},
                                                                    {"role", "operator"}, {"added_by", w.cat}}));
             });
             tryCall([&] {
                 w.asCat->rpc("org_add_made_account", JSONValue::obj({{"p_org", w.orgB}, {"p_user", w.bob},
                                                                      {"p_role", "operator"}, {"p_custom_role", JSONValue()}}));
             });
             return w.memberships(w.bob) != 1;
         }},
        {"admin of another organisation", "puts a stranger into one of their groups", [&] {
             tryCall([&] {
                 const auto group = w.asCat->insert<JSONValue>("groups", JSONValue::obj({{"org_id", w.orgB}, {"name", "g"}}));
                 w.asCat->insertOnly("group_members", JSONValue::obj({{"group_id", group.find("id")->stringValue().value()},
                                                                      {"user_id", w.bob}}));
             });
             return rowCount(w.backend, "select 1 from public.group_members where user_id = %s", {w.bob}) > 0;
         }},
        {"admin of another organisation", "signs a device command with a key of a third organisation", [&] {
             tryCall([&] { w.asCat->insertOnly("team_device_commands", w.command(w.orgB, w.catKeyC, w.cat)); });
             return rowCount(w.backend, "select 1 from public.team_device_commands where sign_key_id = %s", {w.catKeyC}) > 0;
         }},
        {"admin of another organisation", "queues a command for a device of another organisation's member", [&] {
             tryCall([&] { w.asCat->insertOnly("team_device_commands", w.command(w.orgB, w.catKeyB, w.bob)); });
             return rowCount(w.backend, "select 1 from public.team_device_commands where org_id = %s", {w.orgB}) > 0;
         }},
        {"admin of another organisation", "reads another organisation's settings and keys", [&] {
             std::vector<JSONValue> seen;
             tryCall([&] {
                 seen = w.asCat->select<JSONValue>("team_settings", "select=org_id");
                 for (const auto& row : w.asCat->select<JSONValue>("team_admin_sign_keys", "select=org_id"))
                     seen.push_back(row);
             });
             return anyHas(seen, "org_id", w.orgA);
         }},
        {"password-only session of a second-factor account", "reads the organisation's policy document", [&] {
             std::optional<JSONValue> answer;
             tryCall([&] { answer = w.asEve->rpc("team_policy_get", JSONValue::obj({{"p_org", w.orgA}})); });
             return answer.has_value();
         }},
        {"password-only session of a second-factor account", "registers a device poll token", [&] {
             tryCall([&] {
                 w.asEve->rpc("team_register_poll_token",
                              JSONValue::obj({{"p_device", "6d1c3d5e-0000-4000-8000-0000000000e0"},
                                              {"p_token", "eve-device-poll-token-0123456789abcdef"}}));
             });
             return rowCount(w.backend, "select 1 from public.team_devices where user_id = %s", {w.eve}) > 0;
         }},
        {"password-only session of a second-factor account", "claims a membership or closes a recording", [&] {
             bool answered = false;
             tryCall([&] {
                 w.asEve->rpc("claim_sso_membership", JSONValue(JSONObject{}));
                 answered = true;
             });
             tryCall([&] {
                 w.asEve->rpc("team_recording_close", JSONValue::obj({{"p_recording", "6d1c3d5e-0000-4000-8000-000000000001"},
                                                                      {"p_status", "closed"}}));
                 answered = true;
             });
             return answered;
         }},
        {"password-only session of a second-factor account", "reads the people of the organisation", [&] {
             std::vector<JSONValue> seen;
             tryCall([&] { seen = w.asEve->select<JSONValue>("profiles", profileColumns); });
             tryCall([&] {
                 for (const auto& row : w.asEve->select<JSONValue>("org_members", "select=org_id,user_id"))
                     seen.push_back(row);
             });
             tryCall([&] {
                 if (auto own = w.asEve->rpc("own_profile", JSONValue(JSONObject{})); own && own->arrayValue())
                     seen.insert(seen.end(), own->arrayValue()->begin(), own->arrayValue()->end());
             });
             return !seen.empty();
         }},
        {"anonymous", "reads people, organisations and memberships", [&] {
             std::vector<JSONValue> seen;
             for (const char* table : {"profiles", "orgs", "org_members", "team_devices", "team_device_commands"})
                 tryCall([&] {
                     const auto answer = w.anonymous->send("GET", std::string("/rest/v1/") + table + "?select=*");
                     if (const auto* rows = answer ? answer->arrayValue() : nullptr)
                         seen.insert(seen.end(), rows->begin(), rows->end());
                 });
             return !seen.empty();
         }},
        {"anonymous", "creates an organisation, reads a policy or registers a device", [&] {
             bool answered = false;
             for (const auto& [name, arguments] :
                  std::vector<std::pair<const char*, JSONValue>>{
                      {"create_org", JSONValue::obj({{"p_name", "nobody's"}})},
                      {"team_policy_get", JSONValue::obj({{"p_org", w.orgA}})},
                      {"team_register_poll_token", JSONValue::obj({{"p_device", "6d1c3d5e-0000-4000-8000-0000000000a0"},
                                                                   {"p_token", "anon-device-poll-token-0123456789abcdef"}})},
                      {"org_add_made_account", JSONValue::obj({{"p_org", w.orgA}, {"p_user", w.dan},
                                                              {"p_role", "operator"}, {"p_custom_role", JSONValue()}})}})
                 tryCall([&] {
                     w.anonymous->rpcAnon(name, arguments);
                     answered = true;
                 });
             return answered;
         }},
    };
    for (const auto& attempt : attempts)
        EXPECT_FALSE(attempt.gotThrough()) << attempt.who << " " << attempt.what;
}

TEST(BackendRules, TheLegitimateRolesStillReachWhatTheApplicationReads)
{
    World w;
    const std::string profileColumns = "select=user_id,email,display_name,public_key";

    // The People page of the owner: every member with name, address and public key.
    EXPECT_EQ(w.asAnn->select<JSONValue>("org_members", "select=org_id,user_id,role&org_id=eq." + w.orgA).size(), 3u);
    const auto people = w.asAnn->select<JSONValue>(
        "profiles", profileColumns + "&user_id=in.(" + w.ann + "," + w.bob + "," + w.eve + ")");
    EXPECT_EQ(people.size(), 3u);
    EXPECT_FALSE(showsSecrets(people));
    // Sharing: a plain member reads a co-member's public key; their own sealed keys stay theirs.
    const auto annCard = w.asBob->select<JSONValue>("profiles", profileColumns + "&user_id=eq." + w.ann);
    ASSERT_EQ(annCard.size(), 1u);
    EXPECT_EQ(annCard[0].find("public_key")->stringValue(), "cHVibGlj");
    const auto own = w.asBob->rpc("own_profile", JSONValue(JSONObject{}));
    ASSERT_TRUE(own && own->arrayValue() && own->arrayValue()->size() == 1);
    EXPECT_EQ(own->arrayValue()->front().find("user_id")->stringValue(), w.bob);
    EXPECT_EQ(own->arrayValue()->front().find("enc_private_key")->stringValue(), "sealed-key");
    EXPECT_EQ(w.asBob->update("profiles", "select=user_id&user_id=eq." + w.bob, JSONValue::obj({{"display_name", "Bob B."}})), 1);

    // The policy fetch of a member, and a device poll with its token alone.
    EXPECT_EQ(w.asBob->rpc("team_policy_get", JSONValue::obj({{"p_org", w.orgA}}))->find("status")->stringValue(), "ok");
    const auto poll = w.anonymous->rpcAnon("team_device_poll", JSONValue::obj({{"p_device", BobDevice}, {"p_token", BobToken}}));
    ASSERT_TRUE(poll && poll->find("commands"));
    // An administrator signs a command for a device of their own organisation's member.
    w.asAnn->insertOnly("team_device_commands", w.command(w.orgA, w.annKeyA, w.bob));
    EXPECT_EQ(w.anonymous->rpcAnon("team_device_poll", JSONValue::obj({{"p_device", BobDevice}, {"p_token", BobToken}}))
                  ->find("commands")
                  ->arrayValue()
                  ->size(),
              1u);

    // After the second step, the same account reads its organisation's policy.
    const auto challenge = w.asEve->mfaChallenge(w.eveFactor.id);
    w.asEve->mfaVerify(w.eveFactor.id, challenge, ostrel::testsupport::totpCode(w.eveFactor.secret));
    EXPECT_EQ(w.asEve->rpc("team_policy_get", JSONValue::obj({{"p_org", w.orgA}}))->find("status")->stringValue(), "ok");

    // An administrator makes a new account: the account's own first session says who made it,
    // then the administrator adds it, once, with the role chosen and into a group.
    auto fresh = w.client();
    const std::string newId = fresh->signUp("new@example.test", Password, "New").value().user.id;
    fresh->rpc("mark_account_made_by", JSONValue::obj({{"p_org", w.orgA}, {"p_admin", w.ann}}));
    w.asAnn->rpc("org_add_made_account",
                 JSONValue::obj({{"p_org", w.orgA}, {"p_user", newId}, {"p_role", "readonly"}, {"p_custom_role", JSONValue()}}));
    EXPECT_EQ(rowCount(w.backend, "select 1 from public.org_members where user_id = %s and role = 'readonly' and added_by = %s",
                       {newId, w.ann}),
              1u);
    const auto group = w.asAnn->insert<JSONValue>("groups", JSONValue::obj({{"org_id", w.orgA}, {"name", "night"}}));
    w.asAnn->insertOnly("group_members",
                        JSONValue::obj({{"group_id", group.find("id")->stringValue().value()}, {"user_id", newId}}));
    // The mark is spent: removed again, the account is not added back without a new one.
    w.asAnn->deleteRows("org_members", "org_id=eq." + w.orgA + "&user_id=eq." + newId);
    tryCall([&] {
        w.asAnn->rpc("org_add_made_account", JSONValue::obj({{"p_org", w.orgA}, {"p_user", newId},
                                                             {"p_role", "readonly"}, {"p_custom_role", JSONValue()}}));
    });
    EXPECT_EQ(w.memberships(newId), 0u);
    // An account that already belongs somewhere is not new: it cannot be marked for another.
    EXPECT_THROW(w.asBob->rpc("mark_account_made_by", JSONValue::obj({{"p_org", w.orgB}, {"p_admin", w.cat}})),
                 SupabaseError);
}

// Every procedure that runs with the owner's rights either asks for the second step itself or
// says, in its comment, why it need not.
TEST(BackendRules, EverySecurityDefinerProcedureAsksForTheSecondStepOrSaysWhyNot)
{
    Backend backend;
    const auto rows = JSONValue::parse(backend.sql(
        "select n.nspname || '.' || p.proname as name, p.prosrc as body, "
        "coalesce(obj_description(p.oid, 'pg_proc'), '') as note "
        "from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
        "where p.prosecdef and n.nspname in ('public', 'storage') order by 1"));
    ASSERT_GT(rows.arrayValue()->size(), 10u);
    for (const auto& row : *rows.arrayValue()) {
        const std::string name = row.find("name")->stringValue().value();
        const std::string body = row.find("body")->stringValue().value();
        const std::string note = row.find("note")->stringValue().value();
        const bool asks = body.find("public.require_second_step()") != std::string::npos;
        const bool exempt = note.rfind("No second step: ", 0) == 0 && note.size() > 40;
        EXPECT_TRUE(asks || exempt) << name << " neither calls public.require_second_step() nor says why not";
    }
}
