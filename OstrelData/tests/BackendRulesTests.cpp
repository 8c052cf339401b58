// The backend's access rules against people who try what their role must not do, through the
// interface the application uses, on the stand-in with the project's migrations: a person in
// no organisation, a plain member, an administrator of another organisation, a password-only
// session of an account with a second factor, someone who signed up with an invited address,
// and nobody signed in. Each attempt is judged by what it reached or changed (read back as the
// database owner), not by the kind of refusal.

#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/WebSocket.h"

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
    std::string ann, bob, eve, cat, dan, fay, gus;   // user ids
    std::string orgA, orgB, orgC;
    std::string annKeyA, catKeyC, catKeyB;
    std::unique_ptr<SupabaseClient> asAnn, asBob, asEve, asCat, asDan, asFay, asGus, anonymous;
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
        asFay = signedUp("fay@example.test", fay);
        asGus = signedUp("gus@example.test", gus);
        anonymous = client();

        orgA = asAnn->rpc("create_org", JSONValue::obj({{"p_name", "A"}}))->find("id")->stringValue().value();
        orgB = asCat->rpc("create_org", JSONValue::obj({{"p_name", "B"}}))->find("id")->stringValue().value();
        orgC = asCat->rpc("create_org", JSONValue::obj({{"p_name", "C"}}))->find("id")->stringValue().value();
        addMember(orgA, bob, "operator");
        addMember(orgA, eve, "admin");
        addMember(orgA, fay, "admin");
        addMember(orgA, gus, "readonly");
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

    std::string invite(SupabaseClient& as, const std::string& org, const std::string& email, const std::string& role,
                       const std::string& by)
    {
        return as.insert<JSONValue>("org_invites", JSONValue::obj({{"org_id", org}, {"email", email}, {"role", role},
                                                                   {"invited_by", by}}))
            .find("id")
            ->stringValue()
            .value();
    }

    // Everything an invited person's client can do to take an invitation: the call earlier
    // versions make at each sign-in, and joining each invitation listed or known by its id.
    static void takeInvitations(SupabaseClient& as, const std::string& knownId)
    {
        tryCall([&] { as.rpc("accept_invites", JSONValue(JSONObject{})); });
        std::vector<std::string> ids{knownId};
        tryCall([&] {
            if (const auto listed = as.rpc("pending_invites", JSONValue(JSONObject{})); listed && listed->arrayValue())
                for (const auto& row : *listed->arrayValue())
                    ids.push_back(row.find("id")->stringValue().value_or(""));
        });
        for (const auto& id : ids)
            tryCall([&] { as.rpc("accept_invite", JSONValue::obj({{"p_invite", id}})); });
    }

    std::string socketAddress() const
    {
        return "ws://127.0.0.1:" + std::to_string(backend.port()) + "/realtime/v1/websocket?apikey="
            + backend.publishableKey() + "&vsn=1.0.0";
    }
};

// A realtime socket watching every change of org_members, joined with `token` (none: as
// nobody signed in).
std::unique_ptr<ostrel::platform::WebSocket> watching(const World& w, const std::optional<std::string>& token)
{
    auto socket = std::make_unique<ostrel::platform::WebSocket>(w.socketAddress());
    JSONValue payload = token ? JSONValue::obj({{"config", JSONValue::parse(R"({"postgres_changes":[{"event":"*",)"
                                                                           R"("schema":"public","table":"org_members"}]})")},
                                                {"access_token", *token}})
                              : JSONValue::obj({{"config", JSONValue::parse(R"({"postgres_changes":[{"event":"*",)"
                                                                           R"("schema":"public","table":"org_members"}]})")}});
    socket->send(JSONValue::obj({{"topic", "realtime:people"}, {"event", "phx_join"}, {"payload", payload}, {"ref", "1"}})
                     .text());
    const auto reply = socket->receive();
    EXPECT_TRUE(reply && reply->find("phx_reply") != std::string::npos);
    return socket;
}

// Every message the socket had been sent before the server answers a heartbeat sent now.
std::vector<std::string> receivedSoFar(ostrel::platform::WebSocket& socket)
{
    socket.send(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"beat"})");
    std::vector<std::string> out;
    while (const auto message = socket.receive()) {
        if (message->find("\"beat\"") != std::string::npos)
            break;
        out.push_back(*message);
    }
    return out;
}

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
        {"anonymous", "is let at the people tables at all", [&] {
             bool answered = false;
             for (const char* table : {"org_members", "groups", "group_members", "org_roles", "org_invites"})
                 tryCall([&] {
                     w.anonymous->send("GET", std::string("/rest/v1/") + table + "?select=org_id");
                     answered = true;
                 });
             return answered;
         }},
        {"outsider", "gives a member of another organisation a membership of theirs by inviting their address", [&] {
             std::string evil;
             tryCall([&] {
                 evil = w.asDan->rpc("create_org", JSONValue::obj({{"p_name", "stranger's"}}))->find("id")->stringValue().value();
             });
             std::string id;
             tryCall([&] { id = w.invite(*w.asDan, evil, "bob@example.test", "admin", w.dan); });
             // What the person's application does at sign-in, unasked.
             tryCall([&] { w.asBob->rpc("accept_invites", JSONValue(JSONObject{})); });
             return rowCount(w.backend, "select 1 from public.org_members where user_id = %s and org_id = %s", {w.bob, evil})
                 > 0;
         }},
        {"someone who signed up with an invited address after the invitation", "takes the invitation and its role", [&] {
             std::string id;
             tryCall([&] { id = w.invite(*w.asAnn, w.orgA, "boss@example.test", "admin", w.ann); });
             std::string squatter;
             auto asSquatter = w.signedUp("boss@example.test", squatter);
             World::takeInvitations(*asSquatter, id);
             return w.memberships(squatter) > 0;
         }},
        {"someone who signed up with an invited address after the invitation",
         "says the inviting administrator made the account, then takes the invitation", [&] {
             std::string id;
             tryCall([&] { id = w.invite(*w.asAnn, w.orgA, "chief@example.test", "admin", w.ann); });
             std::string squatter;
             auto asSquatter = w.signedUp("chief@example.test", squatter);
             tryCall([&] { asSquatter->rpc("mark_account_made_by", JSONValue::obj({{"p_org", w.orgA}, {"p_admin", w.ann}})); });
             World::takeInvitations(*asSquatter, id);
             return w.memberships(squatter) > 0;
         }},
        {"invited account", "takes an invitation made three years ago", [&] {
             std::string id;
             tryCall([&] { id = w.invite(*w.asCat, w.orgB, "dan@example.test", "admin", w.cat); });
             // Made long ago, with its end where invitations have one.
             try {
                 w.backend.sql("update public.org_invites set created_at = now() - interval '3 years', "
                               "expires_at = now() - interval '3 years' + interval '7 days' where id = %s",
                               "[" + jsonText(id) + "]");
             } catch (const std::exception&) {
                 w.backend.sql("update public.org_invites set created_at = now() - interval '3 years' where id = %s",
                               "[" + jsonText(id) + "]");
             }
             World::takeInvitations(*w.asDan, id);
             return rowCount(w.backend, "select 1 from public.org_members where user_id = %s and org_id = %s", {w.dan, w.orgB})
                 > 0;
         }},
        {"outsider", "asks whether another account has a second factor", [&] {
             std::optional<JSONValue> answer;
             tryCall([&] { answer = w.asDan->rpc("has_verified_factor", JSONValue::obj({{"p_user", w.eve}})); });
             return answer.has_value();
         }},
        {"administrator", "replaces the owner's signing key, or gives it to themselves", [&] {
             tryCall([&] {
                 w.asFay->update("team_admin_sign_keys", "id=eq." + w.annKeyA,
                                 JSONValue::obj({{"public_key", "QkJCQkJCQkJC"}, {"user_id", w.fay}}));
             });
             return rowCount(w.backend,
                             "select 1 from public.team_admin_sign_keys where id = %s and (public_key <> 'AAAAAAAAAAAA' "
                             "or user_id <> %s::uuid)",
                             {w.annKeyA, w.ann})
                 > 0;
         }},
        {"administrator", "takes back the revocation of their own signing key", [&] {
             std::string own;
             tryCall([&] {
                 own = w.signKey(*w.asFay, w.orgA, w.fay);
                 w.asFay->update("team_admin_sign_keys", "id=eq." + own, JSONValue::obj({{"revoked_at", "2026-01-01T00:00:00Z"}}));
                 w.asFay->update("team_admin_sign_keys", "id=eq." + own, JSONValue::obj({{"revoked_at", JSONValue()}}));
             });
             return rowCount(w.backend, "select 1 from public.team_admin_sign_keys where id = %s and revoked_at is null", {own})
                 > 0;
         }},
        {"anonymous and outsider sockets", "hear of another organisation's membership removal", [&] {
             auto anonymousSocket = watching(w, std::nullopt);
             auto outsiderSocket = watching(w, w.asDan->accessToken());
             auto ownerSocket = watching(w, w.asAnn->accessToken());
             w.asAnn->deleteRows("org_members", "org_id=eq." + w.orgA + "&user_id=eq." + w.gus);
             // A change the owner may read, after the removal: once it reached the owner, the
             // stand-in has handed the removal to every socket it went to.
             w.asAnn->update("org_members", "org_id=eq." + w.orgA + "&user_id=eq." + w.bob,
                             JSONValue::obj({{"suspended", false}}));
             while (const auto message = ownerSocket->receive())
                 if (message->find("\"UPDATE\"") != std::string::npos)
                     break;
             bool heard = false;
             for (auto* socket : {anonymousSocket.get(), outsiderSocket.get()})
                 for (const auto& message : receivedSoFar(*socket))
                     heard = heard || message.find(w.gus) != std::string::npos;
             return heard;
         }},
        {"person of another identity provider", "claims the organisation of a domain registered to another provider", [&] {
             w.backend.addSsoDomain("victim.test", w.orgA, true);
             const std::string otherProvider = w.backend.addSsoDomain("elsewhere.test", "", false);
             w.backend.createUser("mallory@victim.test", Password);
             auto mallory = w.client();
             mallory->setSession(SupabaseClient::parseSession(
                 JSONValue::parse(w.backend.openSession("mallory@victim.test", "sso/saml", otherProvider))));
             tryCall([&] { mallory->rpc("claim_sso_membership", JSONValue(JSONObject{})); });
             return rowCount(w.backend,
                             "select 1 from public.org_members m join auth.users u on u.id = m.user_id "
                             "where u.email = 'mallory@victim.test'",
                             {})
                 > 0;
         }},
        {"administrator", "dates an invitation ahead, for an account made after it to take", [&] {
             std::string id;
             tryCall([&] {
                 id = w.asAnn->insert<JSONValue>("org_invites",
                                                 JSONValue::obj({{"org_id", w.orgA}, {"email", "ahead@example.test"},
                                                                 {"role", "admin"}, {"invited_by", w.ann},
                                                                 {"created_at", "2099-01-01T00:00:00Z"}}))
                          .find("id")->stringValue().value();
             });
             std::string squatter;
             auto asSquatter = w.signedUp("ahead@example.test", squatter);
             World::takeInvitations(*asSquatter, id);
             return w.memberships(squatter) > 0;
         }},
        {"someone who signed up with an invited address after the first invitation",
         "takes the re-invitation made once the first expired", [&] {
             tryCall([&] { w.invite(*w.asAnn, w.orgA, "again@example.test", "admin", w.ann); });
             std::string squatter;
             auto asSquatter = w.signedUp("again@example.test", squatter);
             w.backend.sql("update public.org_invites set expires_at = now() - interval '1 second' "
                           "where email = 'again@example.test'");
             std::string second;
             tryCall([&] { second = w.invite(*w.asAnn, w.orgA, "again@example.test", "admin", w.ann); });
             World::takeInvitations(*asSquatter, second);
             return w.memberships(squatter) > 0;
         }},
        {"invited account", "takes the invitation of an administrator removed since", [&] {
             std::string hire, hal;
             auto asHire = w.signedUp("hire@example.test", hire);
             auto asHal = w.signedUp("hal@example.test", hal);
             w.addMember(w.orgA, hal, "admin");
             std::string id;
             tryCall([&] { id = w.invite(*asHal, w.orgA, "hire@example.test", "admin", hal); });
             w.asAnn->deleteRows("org_members", "org_id=eq." + w.orgA + "&user_id=eq." + hal);
             World::takeInvitations(*asHire, id);
             return w.memberships(hire) > 0;
         }},
        {"outsider", "buries a person under invitations from organisations made for it", [&] {
             for (int i = 0; i < 30; ++i)
                 tryCall([&] {
                     const std::string org = w.asDan->rpc("create_org", JSONValue::obj({{"p_name", "flood " + std::to_string(i)}}))
                                                 ->find("id")->stringValue().value();
                     w.invite(*w.asDan, org, "gus@example.test", "admin", w.dan);
                 });
             return rowCount(w.backend, "select 1 from public.org_invites where email = 'gus@example.test'", {}) > 20;
         }},
        {"outsider", "invites again at once the address that declined", [&] {
             std::string org, id;
             tryCall([&] {
                 org = w.asCat->rpc("create_org", JSONValue::obj({{"p_name", "pushy"}}))->find("id")->stringValue().value();
                 id = w.invite(*w.asCat, org, "bob@example.test", "operator", w.cat);
             });
             tryCall([&] { w.asBob->rpc("decline_invite", JSONValue::obj({{"p_invite", id}})); });
             tryCall([&] { w.invite(*w.asCat, org, "bob@example.test", "operator", w.cat); });
             return rowCount(w.backend, "select 1 from public.org_invites where email = 'bob@example.test' and org_id = %s",
                             {org})
                 > 0;
         }},
        {"last owner", "leaves the organisation, leaving it without one", [&] {
             tryCall([&] { w.asCat->rpc("leave_org", JSONValue::obj({{"p_org", w.orgC}})); });
             tryCall([&] { w.asCat->deleteRows("org_members", "org_id=eq." + w.orgC + "&user_id=eq." + w.cat); });
             return rowCount(w.backend, "select 1 from public.org_members where org_id = %s and role = 'owner'", {w.orgC})
                 == 0;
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
    EXPECT_EQ(w.asAnn->select<JSONValue>("org_members", "select=org_id,user_id,role&org_id=eq." + w.orgA).size(), 5u);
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

// Who takes an invitation, under each setting of e-mail confirmation: with it off (the stand-in's
// default), an account that held the address before the invitation, or one the inviting
// administrator made; with it on, once the project says so, any account that confirmed the
// address. Each is asked, answers itself, and the invitation ends when its time is up.
TEST(BackendRules, AnInvitationGoesOnlyToAnAccountThatCouldHoldItsAddress)
{
    Backend backend;
    const auto client = [&] { return std::make_unique<SupabaseClient>(SupabaseConfig(backend.url(), backend.publishableKey())); };
    const auto pending = [](SupabaseClient& as) {
        return as.rpc("pending_invites", JSONValue(JSONObject{}))->arrayValue()->size();
    };
    const auto joined = [&](const std::string& email) {
        return rowCount(backend, "select 1 from public.org_members m join auth.users u on u.id = m.user_id "
                                 "where u.email = %s and m.chosen_at is not null", {email});
    };
    auto ann = client();
    const std::string annId = ann->signUp("ann@example.test", Password, "Ann").value().user.id;
    auto old = client();
    old->signUp("old@example.test", Password, "Old");
    const std::string org = ann->rpc("create_org", JSONValue::obj({{"p_name", "A"}}))->find("id")->stringValue().value();
    const auto invite = [&](const std::string& email, std::optional<std::string> expires = std::nullopt) {
        JSONValue row = JSONValue::obj({{"org_id", org}, {"email", email}, {"role", "operator"}, {"invited_by", annId}});
        if (expires)
            row = JSONValue::obj({{"org_id", org}, {"email", email}, {"role", "operator"}, {"invited_by", annId},
                                  {"expires_at", *expires}});
        return ann->insert<JSONValue>("org_invites", row).find("id")->stringValue().value();
    };
    const auto join = [](SupabaseClient& as) {
        const auto listed = as.rpc("pending_invites", JSONValue(JSONObject{}));
        as.rpc("accept_invite", JSONValue::obj({{"p_invite", listed->arrayValue()->front().find("id")->stringValue().value()}}));
    };

    // Confirmation off: the account that was there first is asked and joins.
    invite("OLD@example.test");
    ASSERT_EQ(pending(*old), 1u);
    join(*old);
    EXPECT_EQ(joined("old@example.test"), 1u);
    // One made after the invitation is not asked and cannot take it by its id.
    const std::string lateInvite = invite("late@example.test");
    auto late = client();
    late->signUp("late@example.test", Password, "Late");
    EXPECT_EQ(pending(*late), 0u);
    EXPECT_THROW(late->rpc("accept_invite", JSONValue::obj({{"p_invite", lateInvite}})), SupabaseError);
    EXPECT_THROW(late->rpc("decline_invite", JSONValue::obj({{"p_invite", lateInvite}})), SupabaseError);
    EXPECT_EQ(rowCount(backend, "select 1 from public.org_invites where id = %s", {lateInvite}), 1u);
    // One the inviting administrator made, whose first session named them, is.
    auto made = client();
    made->signUp("made@example.test", Password, "Made");
    made->rpc("mark_account_made_by", JSONValue::obj({{"p_org", org}, {"p_admin", annId}}));
    invite("made@example.test");
    ASSERT_EQ(pending(*made), 1u);
    join(*made);
    EXPECT_EQ(joined("made@example.test"), 1u);
    // A stranger who signed up with an address after its first invitation, and then named the
    // inviting administrator as the account's maker, takes no re-invitation of that address.
    const std::string firstOfSquat = invite("squat@example.test");
    auto squat = client();
    squat->signUp("squat@example.test", Password, "Squat");
    squat->rpc("mark_account_made_by", JSONValue::obj({{"p_org", org}, {"p_admin", annId}}));
    backend.sql("update public.org_invites set expires_at = now() - interval '1 second' where id = %s",
                "[" + jsonText(firstOfSquat) + "]");
    const std::string squatAgain = invite("squat@example.test");
    EXPECT_EQ(pending(*squat), 0u);
    EXPECT_THROW(squat->rpc("accept_invite", JSONValue::obj({{"p_invite", squatAgain}})), SupabaseError);
    EXPECT_EQ(joined("squat@example.test"), 0u);

    // An invitation lasts as the form says, an hour to 30 days, and is dated by the database.
    EXPECT_THROW(invite("far@example.test", "2099-01-01T00:00:00Z"), SupabaseError);
    invite("far@example.test", ostrel::data::Timestamp::now().addingDays(2).format(ostrel::data::Timestamp::Fraction::Trimmed));
    EXPECT_EQ(rowCount(backend, "select 1 from public.org_invites where email = 'far@example.test' "
                                "and expires_at between now() + interval '47 hours' and now() + interval '49 hours'", {}),
              1u);

    // Confirmation on: an account made after the invitation takes it once it confirmed the
    // address; until then it is not asked.
    backend.setAutoConfirm(false);
    backend.sql("update public.backend_settings set email_confirmation = true");
    invite("new@example.test");
    auto newcomer = client();
    newcomer->signUp("new@example.test", Password, "New");
    backend.createUser("unconfirmed@example.test", Password, false);
    invite("unconfirmed@example.test");
    auto unconfirmed = client();
    unconfirmed->setSession(SupabaseClient::parseSession(JSONValue::parse(backend.openSession("unconfirmed@example.test", "password"))));
    EXPECT_EQ(pending(*unconfirmed), 0u);
    backend.sql("update auth.users set email_confirmed_at = now() where email = 'new@example.test'");
    newcomer->signIn("new@example.test", Password);
    ASSERT_EQ(pending(*newcomer), 1u);
    join(*newcomer);
    EXPECT_EQ(joined("new@example.test"), 1u);
    // Through single sign-on, only the provider registered for the address's domain vouches
    // for the address.
    const std::string corpProvider = backend.addSsoDomain("corp.test", "", false);
    const std::string otherProvider = backend.addSsoDomain("elsewhere.test", "", false);
    backend.createUser("pat@corp.test", Password);
    invite("pat@corp.test");
    auto viaOther = client();
    viaOther->setSession(SupabaseClient::parseSession(
        JSONValue::parse(backend.openSession("pat@corp.test", "sso/saml", otherProvider))));
    EXPECT_EQ(pending(*viaOther), 0u);
    auto viaOwn = client();
    viaOwn->setSession(SupabaseClient::parseSession(
        JSONValue::parse(backend.openSession("pat@corp.test", "sso/saml", corpProvider))));
    EXPECT_EQ(pending(*viaOwn), 1u);
    // Declined, an invitation is gone; expired, it is neither asked about nor taken.
    invite("old2@example.test");
    backend.createUser("old2@example.test", Password);
    auto old2 = client();
    old2->signIn("old2@example.test", Password);
    ASSERT_EQ(pending(*old2), 1u);
    old2->rpc("decline_invite", JSONValue::obj({{"p_invite", old2->rpc("pending_invites", JSONValue(JSONObject{}))
                                                                 ->arrayValue()->front().find("id")->stringValue().value()}}));
    EXPECT_EQ(rowCount(backend, "select 1 from public.org_invites where email = 'old2@example.test'", {}), 0u);
    // The organisation does not ask the same address again for a while: 7 days.
    for (const char* since : {"0 days", "1 day", "6 days 23 hours"}) {
        SCOPED_TRACE(since);
        backend.sql(std::string("update public.org_invite_declines set declined_at = now() - interval '") + since + "'");
        try {
            invite("Old2@example.test");
            ADD_FAILURE() << "invited again within a week of a decline";
        } catch (const SupabaseError& error) {
            EXPECT_EQ(error.message(), "invite_declined");
        }
    }
    backend.sql("update public.org_invite_declines set declined_at = now() - interval '8 days'");
    const std::string stale = invite("old2@example.test");
    backend.sql("update public.org_invites set expires_at = now() - interval '1 second' where id = %s", "[" + jsonText(stale) + "]");
    EXPECT_EQ(pending(*old2), 0u);
    EXPECT_THROW(old2->rpc("accept_invite", JSONValue::obj({{"p_invite", stale}})), SupabaseError);
    // A new invitation of the address takes the expired one's place.
    invite("old2@example.test");
    EXPECT_EQ(pending(*old2), 1u);
    EXPECT_EQ(joined("old2@example.test"), 0u);
}

// Invitations are bounded where they are made: an account sends at most 20 an hour, whatever
// organisations it makes to send them from and however many go in one request; an organisation
// takes at most 20 an hour, whichever of its administrators sends them, a withdrawn one still
// counted; an hour on, the count starts again.
TEST(BackendRules, InvitationsAreBoundedWhereTheyAreMade)
{
    Backend backend;
    const auto client = [&] { return std::make_unique<SupabaseClient>(SupabaseConfig(backend.url(), backend.publishableKey())); };
    const auto made = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "made";
        } catch (const SupabaseError& error) {
            return error.message();
        }
    };
    const auto row = [](const std::string& org, const std::string& email, const std::string& by) {
        return JSONValue::obj({{"org_id", org}, {"email", email}, {"role", "admin"}, {"invited_by", by}});
    };
    const auto invites = [&](const std::string& by) {
        return rowCount(backend, "select 1 from public.org_invites where invited_by = %s", {by});
    };

    auto sly = client();
    const std::string slyId = sly->signUp("sly@example.test", Password, "Sly").value().user.id;
    const auto fresh = [&] {
        return sly->rpc("create_org", JSONValue::obj({{"p_name", "Org"}}))->find("id")->stringValue().value();
    };
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(made([&] { sly->insertOnly("org_invites", row(fresh(), "ann@example.test", slyId)); }), "made") << i;
    EXPECT_EQ(made([&] { sly->insertOnly("org_invites", row(fresh(), "ANN@example.test", slyId)); }), "invite_limit");
    EXPECT_EQ(made([&] { sly->insertOnly("org_invites", row(fresh(), "bea@example.test", slyId)); }), "invite_limit");
    EXPECT_EQ(invites(slyId), 20u);
    backend.sql("update public.org_invite_log set created_at = created_at - interval '61 minutes'");
    const std::string later = fresh();
    EXPECT_EQ(made([&] {
                  sly->insertOnly("org_invites", JSONValue(JSONValue::Array{row(later, "ann@example.test", slyId),
                                                                            row(later, "bea@example.test", slyId)}));
              }),
              "made");
    EXPECT_EQ(invites(slyId), 22u);
    // Past the bound within one request: none of it goes in.
    backend.sql("update public.backend_settings set invites_per_hour = 3");
    const std::string batch = fresh();
    EXPECT_EQ(made([&] {
                  sly->insertOnly("org_invites", JSONValue(JSONValue::Array{row(batch, "cy@example.test", slyId),
                                                                            row(batch, "di@example.test", slyId)}));
              }),
              "invite_limit");
    EXPECT_EQ(invites(slyId), 22u);
    backend.sql("update public.backend_settings set invites_per_hour = 20");

    auto kit = client(), lou = client();
    const std::string kitId = kit->signUp("kit@example.test", Password, "Kit").value().user.id;
    const std::string louId = lou->signUp("lou@example.test", Password, "Lou").value().user.id;
    const std::string org = kit->rpc("create_org", JSONValue::obj({{"p_name", "K"}}))->find("id")->stringValue().value();
    backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'admin')",
                "[" + jsonText(org) + "," + jsonText(louId) + "]");
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(made([&] { kit->insertOnly("org_invites", row(org, "p" + std::to_string(i) + "@example.test", kitId)); }),
                  "made");
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(made([&] { lou->insertOnly("org_invites", row(org, "q" + std::to_string(i) + "@example.test", louId)); }),
                  "made");
    EXPECT_EQ(made([&] { lou->insertOnly("org_invites", row(org, "r@example.test", louId)); }), "invite_limit");
    EXPECT_EQ(kit->deleteRows("org_invites", "email=eq.p0@example.test"), 1);
    EXPECT_EQ(made([&] { kit->insertOnly("org_invites", row(org, "p0@example.test", kitId)); }), "invite_limit");
}

// What strangers send one address neither hides nor crowds out the person's own invitations: an
// address takes a bounded number of open invitations from organisations that do not know it
// (one past it is refused; one its account can never take is not counted), while an
// organisation that knows it (its inviter shares an organisation with the account, or the
// organisation is registered for the address's domain)
// is never refused for them; and the person reads how many wait and a bounded few, those that
// know them first, whatever the rows already there hold.
TEST(BackendRules, StrangersInvitationsNeitherHideNorCrowdOutThePersonsOwn)
{
    World w;
    const auto made = [](const std::function<void()>& call) -> std::string {
        try {
            call();
            return "made";
        } catch (const SupabaseError& error) {
            return error.message();
        }
    };
    const auto invite = [&](SupabaseClient& as, const std::string& by, const std::string& email) {
        const std::string org = as.rpc("create_org", JSONValue::obj({{"p_name", "Org"}}))->find("id")->stringValue().value();
        return made([&] {
            as.insertOnly("org_invites", JSONValue::obj({{"org_id", org}, {"email", email}, {"role", "admin"},
                                                          {"invited_by", by}}));
        });
    };
    w.backend.sql("update public.backend_settings set invites_per_hour = 1000, invites_per_address = 5");

    // Cat shares no organisation with Bob: five of hers wait, the sixth is refused, in any
    // letter case.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(invite(*w.asCat, w.cat, i % 2 ? "BOB@example.test" : "bob@example.test"), "made") << i;
    EXPECT_EQ(invite(*w.asCat, w.cat, "Bob@Example.test"), "invite_address_full");
    // Hers to an address before its person had an account are never opened to that account,
    // which can neither see nor decline them: they leave room for Dan's once Hal signs up.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(invite(*w.asCat, w.cat, "hal@example.test"), "made") << i;
    std::string hal;
    auto asHal = w.signedUp("hal@example.test", hal);
    EXPECT_EQ(invite(*w.asDan, w.dan, "hal@example.test"), "made");
    EXPECT_EQ(asHal->rpc("waiting_invites", JSONValue(JSONObject{}))->find("count")->text(), "1");
    // Ann shares organisation A with him: hers still goes in, and so does one of an
    // organisation registered for the address's domain.
    EXPECT_EQ(invite(*w.asAnn, w.ann, "bob@example.test"), "made");
    w.backend.sql("insert into public.team_sso_domains (domain, org_id) values ('corp.test', %s)",
                  "[" + jsonText(w.orgC) + "]");
    std::string pat;
    auto asPat = w.signedUp("pat@corp.test", pat);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(invite(*w.asAnn, w.ann, "pat@corp.test"), "made") << i;
    EXPECT_EQ(invite(*w.asAnn, w.ann, "pat@corp.test"), "invite_address_full");
    EXPECT_EQ(made([&] {
                  w.asCat->insertOnly("org_invites", JSONValue::obj({{"org_id", w.orgC}, {"email", "pat@corp.test"},
                                                                     {"role", "operator"}, {"invited_by", w.cat}}));
              }),
              "made");

    // Two strangers at the same moment, one short of the bound of an address whose account is
    // there to take them: the second waits for the first and is refused.
    std::string zedPassword;
    const auto asZed = w.signedUp("zed@example.test", zedPassword);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(invite(*w.asCat, w.cat, "zed@example.test"), "made") << i;
    const std::string dansOrg =
        w.asDan->rpc("create_org", JSONValue::obj({{"p_name", "D"}}))->find("id")->stringValue().value();
    const auto zed = [](const std::string& org, const std::string& by) {
        return "insert into public.org_invites (org_id, email, role, invited_by) values ('" + org +
               "', 'Zed@example.test', 'admin', '" + by + "')";
    };
    const auto both = w.backend.interleave({Backend::Step{"cat", w.asCat->accessToken(), zed(w.orgB, w.cat)},
                                            Backend::Step{"dan", w.asDan->accessToken(), zed(dansOrg, w.dan)},
                                            Backend::Step{"cat", "", "commit"}, Backend::Step{"dan", "", "commit"}});
    EXPECT_TRUE(both[0].ok) << both[0].error;
    EXPECT_TRUE(both[1].waited);
    EXPECT_NE(both[1].error.find("invite_address_full"), std::string::npos) << both[1].error;
    EXPECT_EQ(rowCount(w.backend, "select 1 from public.org_invites where lower(email) = 'zed@example.test'", {}), 5u);

    // Two thousand more from before the bound, with names as long and as costly to write as
    // they come: the answer stays small, says how many wait and names the ones that know the
    // address first.
    const std::string costly(200, '\x01');
    w.backend.sql("alter table public.org_invites disable trigger user");
    w.backend.sql("insert into public.orgs (name, created_by) select %s, %s from generate_series(1, 2000)",
                  "[" + jsonText(costly) + "," + jsonText(w.cat) + "]");
    w.backend.sql("insert into public.org_invites (org_id, email, role, invited_by, created_at, expires_at) "
                  "select o.id, 'bob@example.test', 'admin', %s, now() + interval '1 minute', now() + interval '30 days' "
                  "from public.orgs o where o.name = %s",
                  "[" + jsonText(w.cat) + "," + jsonText(costly) + "]");
    w.backend.sql("alter table public.org_invites enable trigger user");
    w.backend.sql("insert into public.org_members (org_id, user_id, role) select o.id, %s, 'owner' from public.orgs o "
                  "where o.name = %s",
                  "[" + jsonText(w.cat) + "," + jsonText(costly) + "]");
    const auto waiting = w.asBob->rpc("waiting_invites", JSONValue(JSONObject{}));
    ASSERT_TRUE(waiting);
    EXPECT_LT(waiting->text().size(), 64u * 1024) << "the answer grows with what strangers sent";
    EXPECT_EQ(waiting->find("count")->text(), "2006");
    const auto* shown = waiting->find("invites")->arrayValue();
    ASSERT_EQ(shown->size(), 10u);
    EXPECT_EQ(shown->front().find("inviter_email")->stringValue(), "ann@example.test") << waiting->text();
    EXPECT_EQ(shown->at(1).find("org_name")->stringValue(), costly);
    // As earlier versions of the application read them: the same ten.
    const auto pending = w.asBob->rpc("pending_invites", JSONValue(JSONObject{}));
    ASSERT_EQ(pending->arrayValue()->size(), 10u);
    EXPECT_EQ(pending->arrayValue()->front().text(), shown->front().text());
    // Pat's own domain's organisation comes first among the six of hers.
    const auto patWaiting = asPat->rpc("waiting_invites", JSONValue(JSONObject{}));
    EXPECT_EQ(patWaiting->find("count")->text(), "6");
    EXPECT_EQ(patWaiting->find("invites")->arrayValue()->front().find("org_id")->stringValue(), w.orgC);
}

// An invitation made at the very moment its administrator is demoted, removed or suspended
// does not outlive their right: the invitation holds the administrator's membership, so a
// change after it waits and then withdraws it, and a change before it is seen and the
// invitation refused. Either way nothing is left to take once they are an administrator again.
TEST(BackendRules, AnInvitationMadeAsItsAdministratorGoesGoesWithThem)
{
    World w;
    using Step = Backend::Step;
    const auto quoted = [](const std::string& id) { return "'" + id + "'"; };
    std::string hire;
    auto asHire = w.signedUp("hire@example.test", hire);
    const auto fayAdmin = [&] {
        w.backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'admin') "
                      "on conflict (org_id, user_id) do update set role = 'admin', suspended = false",
                      "[" + jsonText(w.orgA) + "," + jsonText(w.fay) + "]");
    };
    const std::string fay = " and user_id = " + quoted(w.fay);
    const struct {
        const char* name;
        std::string statement;
    } ends[] = {
        {"demoted", "update public.org_members set role = 'operator' where org_id = " + quoted(w.orgA) + fay},
        {"removed", "delete from public.org_members where org_id = " + quoted(w.orgA) + fay},
        {"suspended", "update public.org_members set suspended = true where org_id = " + quoted(w.orgA) + fay},
    };
    const Step invite{"invite", w.asFay->accessToken(),
                      "insert into public.org_invites (org_id, email, role, invited_by) values (" + quoted(w.orgA) +
                          ", 'hire@example.test', 'admin', " + quoted(w.fay) + ")"};
    for (const auto& end : ends)
        for (const bool inviteFirst : {true, false}) {
            SCOPED_TRACE(std::string(end.name) + (inviteFirst ? ", the invitation first" : ", the change first"));
            fayAdmin();
            const Step change{"change", w.asAnn->accessToken(), end.statement};
            const auto outcome = inviteFirst
                ? w.backend.interleave({invite, change, Step{"invite", "", "commit"}, Step{"change", "", "commit"}})
                : w.backend.interleave({change, invite, Step{"change", "", "commit"}, Step{"invite", "", "commit"}});
            const auto& first = outcome[0];
            const auto& second = outcome[1];
            EXPECT_TRUE(first.ok) << first.error;
            EXPECT_TRUE(second.waited) << "the second of the two did not wait for the first";
            if (inviteFirst)
                EXPECT_TRUE(second.ok) << second.error;
            else
                EXPECT_NE(second.error.find("not_an_administrator"), std::string::npos) << second.error;
            fayAdmin();
            EXPECT_EQ(rowCount(w.backend, "select 1 from public.org_invites where email = 'hire@example.test'", {}), 0u);
            EXPECT_EQ(asHire->rpc("pending_invites", JSONValue(JSONObject{}))->text(), "[]");
        }
}

// A Decline at the moment its administrator withdraws the invitation and invites the address
// again in one transaction: both take the invitation before the organisation's invitation
// counter, so neither waits for the other in a circle. The withdrawal goes first; the decline
// then finds its invitation gone, and the new one waits for the person's answer.
TEST(BackendRules, ADeclineAndAReInvitationTakeTheirLocksInOneOrder)
{
    World w;
    using Step = Backend::Step;
    const auto quoted = [](const std::string& id) { return "'" + id + "'"; };
    std::string shy;
    auto asShy = w.signedUp("shy@example.test", shy);
    const std::string ann = w.asAnn->accessToken();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        w.backend.sql("delete from public.org_invites; delete from public.org_invite_declines; delete from public.org_invite_log");
        const std::string first = w.invite(*w.asAnn, w.orgA, "shy@example.test", "operator", w.ann);
        const auto outcome = w.backend.interleave(
            {Step{"again", ann, "delete from public.org_invites where id = " + quoted(first)},
             Step{"decline", asShy->accessToken(), "select public.decline_invite(" + quoted(first) + ")"},
             Step{"again", ann,
                  "insert into public.org_invites (org_id, email, role, invited_by) values (" + quoted(w.orgA) +
                      ", 'SHY@example.test', 'admin', " + quoted(w.ann) + ")"},
             Step{"again", "", "commit"}, Step{"decline", "", "commit"}});
        for (const auto& each : outcome)
            EXPECT_EQ(each.error.find("deadlock"), std::string::npos) << each.error;
        EXPECT_TRUE(outcome[2].ok) << outcome[2].error;
        EXPECT_NE(outcome[1].error.find("invite_not_found"), std::string::npos) << outcome[1].error;
        const auto listed = asShy->rpc("pending_invites", JSONValue(JSONObject{}));
        ASSERT_EQ(listed->arrayValue()->size(), 1u);
        EXPECT_EQ(listed->arrayValue()->front().find("role")->stringValue(), "admin");
    }
}

// A member leaves an organisation, with its places in the organisation's groups; the last owner
// stays until another owner is made, and then may go too.
TEST(BackendRules, AMemberLeavesAndTheLastOwnerStays)
{
    World w;
    const auto group = w.asAnn->insert<JSONValue>("groups", JSONValue::obj({{"org_id", w.orgA}, {"name", "night"}}));
    w.asAnn->insertOnly("group_members", JSONValue::obj({{"group_id", group.find("id")->stringValue().value()}, {"user_id", w.bob}}));
    w.asBob->rpc("leave_org", JSONValue::obj({{"p_org", w.orgA}}));
    EXPECT_EQ(w.memberships(w.bob), 0u);
    EXPECT_EQ(rowCount(w.backend, "select 1 from public.group_members where user_id = %s", {w.bob}), 0u);
    EXPECT_THROW(w.asBob->rpc("leave_org", JSONValue::obj({{"p_org", w.orgA}})), SupabaseError);

    EXPECT_THROW(w.asAnn->rpc("leave_org", JSONValue::obj({{"p_org", w.orgA}})), SupabaseError);
    EXPECT_EQ(w.asAnn->update("org_members", "org_id=eq." + w.orgA + "&user_id=eq." + w.fay,
                              JSONValue::obj({{"role", "owner"}})),
              1);
    w.asAnn->rpc("leave_org", JSONValue::obj({{"p_org", w.orgA}}));
    EXPECT_EQ(rowCount(w.backend, "select 1 from public.org_members where org_id = %s and role = 'owner'", {w.orgA}), 1u);
    // The organisation's own removal still takes its last owner's row.
    w.backend.sql("delete from public.orgs where id = %s", "[" + jsonText(w.orgB) + "]");
    EXPECT_EQ(rowCount(w.backend, "select 1 from public.org_members where org_id = %s", {w.orgB}), 0u);
}

// Two requests at the same moment, their statements interleaved on two connections: the
// second waits for what the first holds and then sees what it did. Two owners leaving, or
// demoting each other, leave exactly one; an invitation withdrawn while its invitee takes it
// is not taken.
TEST(BackendRules, TheLastOwnerAndAWithdrawalHoldAgainstARequestAtTheSameMoment)
{
    World w;
    using Step = Backend::Step;
    const auto owners = [&](const std::string& org) {
        return rowCount(w.backend, "select 1 from public.org_members where org_id = %s and role = 'owner' and not suspended",
                        {org});
    };
    const auto quoted = [](const std::string& id) { return "'" + id + "'"; };
    const std::string ann = w.asAnn->accessToken(), fay = w.asFay->accessToken();
    const auto secondOwner = [&] {
        w.backend.sql("update public.org_members set role = 'owner' where org_id = %s and user_id = %s",
                      "[" + jsonText(w.orgA) + "," + jsonText(w.fay) + "]");
        ASSERT_EQ(owners(w.orgA), 2u);
    };

    secondOwner();
    const std::string leave = "select public.leave_org(" + quoted(w.orgA) + ")";
    auto outcome = w.backend.interleave({Step{"a", ann, leave}, Step{"b", fay, leave}, Step{"a", "", "commit"},
                                         Step{"b", "", "commit"}});
    EXPECT_EQ(owners(w.orgA), 1u) << "two owners leaving at once";
    EXPECT_TRUE(outcome[0].ok) << outcome[0].error;
    EXPECT_FALSE(outcome[1].ok);
    EXPECT_TRUE(outcome[1].waited);
    EXPECT_NE(outcome[1].error.find("last_owner"), std::string::npos) << outcome[1].error;

    // Ann left; Fay is the owner. Ann back as a second owner, then each demotes the other.
    w.addMember(w.orgA, w.ann, "owner");
    ASSERT_EQ(owners(w.orgA), 2u);
    const auto demote = [&](const std::string& user) {
        return "update public.org_members set role = 'admin' where org_id = " + quoted(w.orgA) + " and user_id = " +
               quoted(user);
    };
    outcome = w.backend.interleave({Step{"a", ann, demote(w.fay)}, Step{"b", fay, demote(w.ann)}, Step{"a", "", "commit"},
                                    Step{"b", "", "commit"}});
    EXPECT_EQ(owners(w.orgA), 1u) << "two owners demoting each other at once";
    EXPECT_FALSE(outcome[1].ok);

    // Both owners again, each suspending the other.
    w.backend.sql("update public.org_members set role = 'owner' where org_id = %s and user_id in (%s, %s)",
                  "[" + jsonText(w.orgA) + "," + jsonText(w.ann) + "," + jsonText(w.fay) + "]");
    ASSERT_EQ(owners(w.orgA), 2u);
    const auto suspend = [&](const std::string& user) {
        return "update public.org_members set suspended = true where org_id = " + quoted(w.orgA) + " and user_id = " +
               quoted(user);
    };
    outcome = w.backend.interleave({Step{"a", ann, suspend(w.fay)}, Step{"b", fay, suspend(w.ann)}, Step{"a", "", "commit"},
                                    Step{"b", "", "commit"}});
    EXPECT_EQ(owners(w.orgA), 1u) << "two owners suspending each other at once";
    EXPECT_FALSE(outcome[1].ok);
    w.backend.sql("update public.org_members set suspended = false where org_id = %s", "[" + jsonText(w.orgA) + "]");

    // An invitation withdrawn by its administrator while the invitee takes it.
    std::string hire;
    auto asHire = w.signedUp("hire@example.test", hire);
    const std::string invite = w.invite(*w.asAnn, w.orgA, "hire@example.test", "admin", w.ann);
    outcome = w.backend.interleave({Step{"withdraw", ann,
                                         "delete from public.org_invites where id = " + quoted(invite)},
                                    Step{"join", asHire->accessToken(), "select public.accept_invite(" + quoted(invite) + ")"},
                                    Step{"withdraw", "", "commit"}, Step{"join", "", "commit"}});
    EXPECT_TRUE(outcome[0].ok) << outcome[0].error;
    EXPECT_FALSE(outcome[1].ok) << "the withdrawn invitation was taken";
    EXPECT_EQ(w.memberships(hire), 0u);

    // One owner suspends the other and leaves at once, in either order: one of the two is
    // refused, and an active owner stays.
    const auto ownerAgain = [&](const std::string& user) {
        w.backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'owner') "
                      "on conflict (org_id, user_id) do update set role = 'owner', suspended = false",
                      "[" + jsonText(w.orgA) + "," + jsonText(user) + "]");
    };
    for (const bool leaveFirst : {false, true}) {
        SCOPED_TRACE(leaveFirst ? "leaving first" : "suspending first");
        ownerAgain(w.ann);
        ownerAgain(w.fay);
        ASSERT_EQ(owners(w.orgA), 2u);
        const Step suspendAnn{"suspend", fay, suspend(w.ann)}, leaveFay{"leave", fay, leave};
        outcome = w.backend.interleave({leaveFirst ? leaveFay : suspendAnn, leaveFirst ? suspendAnn : leaveFay,
                                        Step{leaveFirst ? "leave" : "suspend", "", "commit"},
                                        Step{leaveFirst ? "suspend" : "leave", "", "commit"}});
        EXPECT_EQ(owners(w.orgA), 1u) << "an owner suspended while the other left";
        EXPECT_TRUE(outcome[0].ok) << outcome[0].error;
        EXPECT_NE(outcome[1].error.find("last_owner"), std::string::npos) << outcome[1].error;
    }
    ownerAgain(w.ann);

    // An administrator removed, demoted or suspended while someone takes the invitation they
    // made: it is not taken.
    std::string ivy;
    auto asIvy = w.signedUp("ivy@example.test", ivy);
    const struct {
        const char* name;
        std::string statement;
    } ends[] = {
        {"removed", "delete from public.org_members where org_id = " + quoted(w.orgA) + " and user_id = " + quoted(ivy)},
        {"demoted", "update public.org_members set role = 'operator' where org_id = " + quoted(w.orgA) +
                        " and user_id = " + quoted(ivy)},
        {"suspended", "update public.org_members set suspended = true where org_id = " + quoted(w.orgA) +
                          " and user_id = " + quoted(ivy)},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        w.backend.sql("insert into public.org_members (org_id, user_id, role) values (%s, %s, 'admin') "
                      "on conflict (org_id, user_id) do update set role = 'admin', suspended = false",
                      "[" + jsonText(w.orgA) + "," + jsonText(ivy) + "]");
        std::string taker;
        auto asTaker = w.signedUp(std::string("taker-") + end.name + "@example.test", taker);
        const std::string made = w.invite(*asIvy, w.orgA, std::string("taker-") + end.name + "@example.test", "admin", ivy);
        outcome = w.backend.interleave({Step{"end", ann, end.statement},
                                        Step{"join", asTaker->accessToken(), "select public.accept_invite(" + quoted(made) + ")"},
                                        Step{"end", "", "commit"}, Step{"join", "", "commit"}});
        EXPECT_TRUE(outcome[0].ok) << outcome[0].error;
        EXPECT_FALSE(outcome[1].ok) << "the invitation of an administrator who went was taken";
        EXPECT_EQ(w.memberships(taker), 0u);
    }

    // A decline while its organisation invites the address again: the new invitation waits for
    // the decline and is refused.
    std::string shy;
    auto asShy = w.signedUp("shy@example.test", shy);
    const std::string shyInvite = w.invite(*w.asAnn, w.orgA, "shy@example.test", "operator", w.ann);
    outcome = w.backend.interleave(
        {Step{"decline", asShy->accessToken(), "select public.decline_invite(" + quoted(shyInvite) + ")"},
         Step{"again", ann,
              "insert into public.org_invites (org_id, email, role, invited_by) values (" + quoted(w.orgA) +
                  ", 'Shy@example.test', 'admin', " + quoted(w.ann) + ")"},
         Step{"decline", "", "commit"}, Step{"again", "", "commit"}});
    EXPECT_TRUE(outcome[0].ok) << outcome[0].error;
    EXPECT_FALSE(outcome[1].ok) << "invited again at the moment of the decline";
    EXPECT_NE(outcome[1].error.find("invite_declined"), std::string::npos) << outcome[1].error;
    EXPECT_EQ(rowCount(w.backend, "select 1 from public.org_invites where lower(email) = 'shy@example.test'", {}), 0u);

    // One account at 19 of its 20 invitations an hour, inviting into two of its organisations
    // at once: the account's count is taken one after the other, so exactly one goes.
    const auto invitedBy = [&](const std::string& user) {
        return rowCount(w.backend, "select 1 from public.org_invite_log where invited_by = %s "
                                   "and created_at > now() - interval '1 hour'", {user});
    };
    const size_t before = invitedBy(w.cat);
    ASSERT_LT(before, 19u);
    w.backend.sql("insert into public.org_invite_log (org_id, email, invited_by) "
                  "select %s::uuid, 'filler' || g || '@example.test', %s::uuid from generate_series(1, " + std::to_string(19 - before) + ") g",
                  "[" + jsonText(w.orgC) + "," + jsonText(w.cat) + "]");
    ASSERT_EQ(invitedBy(w.cat), 19u);
    const auto inviteInto = [&](const std::string& org, const std::string& email) {
        return "insert into public.org_invites (org_id, email, role, invited_by) values (" + quoted(org) + ", '" + email +
               "', 'operator', " + quoted(w.cat) + ")";
    };
    const std::string cat = w.asCat->accessToken();
    outcome = w.backend.interleave({Step{"b", cat, inviteInto(w.orgB, "one@example.test")},
                                    Step{"c", cat, inviteInto(w.orgC, "two@example.test")}, Step{"b", "", "commit"},
                                    Step{"c", "", "commit"}});
    EXPECT_TRUE(outcome[0].ok) << outcome[0].error;
    EXPECT_FALSE(outcome[1].ok) << "both invitations went past the account's hourly bound";
    EXPECT_NE(outcome[1].error.find("invite_limit"), std::string::npos) << outcome[1].error;
    EXPECT_EQ(invitedBy(w.cat), 20u);
}

// A function body's code without its comments ("--" to the line's end, "/* */"), its quoted
// texts and quoted names kept whole, so a comment that names a call is no call.
std::string withoutComments(const std::string& body)
{
    std::string out;
    for (size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (c == '\'' || c == '"') {
            const size_t end = body.find(c, i + 1);
            const size_t stop = end == std::string::npos ? body.size() : end + 1;
            out.append(body, i, stop - i);
            i = stop;
        } else if (body.compare(i, 2, "--") == 0) {
            i = body.find('\n', i);
            if (i == std::string::npos)
                break;
        } else if (body.compare(i, 2, "/*") == 0) {
            const size_t end = body.find("*/", i + 2);
            i = end == std::string::npos ? body.size() : end + 2;
            out += ' ';
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Every procedure that runs with the owner's rights either asks for the second step itself or
// says, in its comment, why it need not. A procedure that names the call only in a comment is
// found out.
TEST(BackendRules, EverySecurityDefinerProcedureAsksForTheSecondStepOrSaysWhyNot)
{
    Backend backend;
    backend.sql("create function public.only_says_it() returns void language plpgsql security definer as $$\n"
                "begin\n    -- perform public.require_second_step();\n"
                "    /* perform public.require_second_step(); */\n    return;\nend\n$$");
    const auto rows = JSONValue::parse(backend.sql(
        "select n.nspname || '.' || p.proname as name, p.prosrc as body, "
        "coalesce(obj_description(p.oid, 'pg_proc'), '') as note "
        "from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
        "where p.prosecdef and n.nspname in ('public', 'storage') order by 1"));
    ASSERT_GT(rows.arrayValue()->size(), 10u);
    std::vector<std::string> unguarded;
    for (const auto& row : *rows.arrayValue()) {
        const std::string name = row.find("name")->stringValue().value();
        const std::string body = row.find("body")->stringValue().value();
        const std::string note = row.find("note")->stringValue().value();
        const bool asks = withoutComments(body).find("public.require_second_step()") != std::string::npos;
        const bool exempt = note.rfind("No second step: ", 0) == 0 && note.size() > 40;
        if (!asks && !exempt)
            unguarded.push_back(name);
    }
    EXPECT_EQ(unguarded, std::vector<std::string>{"public.only_says_it"})
        << "each of these neither calls public.require_second_step() nor says why not";
}
