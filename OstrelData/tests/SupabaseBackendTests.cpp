// The backend client against the loopback stand-in of the hosted backend: a real PostgreSQL
// with the project's migrations, whose row-level access rules decide what each signed-in user
// reaches.

#include "OstrelData/SupabaseClient.h"

#include "OstrelData/RestQuery.h"

#include "testsupport/Backend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ostrel::data;
using ostrel::testsupport::Backend;
using namespace std::chrono_literals;

namespace {

// Sign-up as the sign-in calls make it: the answer carries a session, which is stored.
AuthSession signUp(SupabaseClient& client, const std::string& email, const std::string& name = "Someone")
{
    const auto answer = client.send("POST", "/auth/v1/signup",
                                    JSONValue::obj({{"email", email},
                                                    {"password", "correct horse"},
                                                    {"data", JSONValue::obj({{"display_name", name}})}}));
    return client.setSession(SupabaseClient::parseSession(*answer));
}

SupabaseError failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SupabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no SupabaseError";
    return SupabaseError("none");
}

// Lets the refresh the stand-in holds back go once `callers` callers wait on it, so that none
// comes after it ended (and, finding no refresh under way, starts one of its own).
bool releaseOnceAllWait(Backend& backend, const SupabaseClient& client, size_t callers)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client.refreshCallers() < callers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const bool waiting = client.refreshCallers() == callers;
    backend.holdRefreshes(false);
    return waiting;
}

std::string catId(const SupabaseClient& client)
{
    return client.session().value().user.id;
}

std::string idOf(const JSONValue& row, const char* key = "id")
{
    return row.find(key)->stringValue().value();
}

} // namespace

TEST(SupabaseBackend, AccessRulesSeparateTheUsersOfEachOrganisation)
{
    Backend backend;
    SupabaseClient ann(SupabaseConfig(backend.url(), backend.publishableKey()));
    SupabaseClient bob(SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto annSession = signUp(ann, "ann@example.test", "Ann");
    const auto bobSession = signUp(bob, "bob@example.test", "Bob");
    const std::string annId = annSession.user.id;

    // Each sees only their own profile, made at sign-up from the given name.
    const std::string card = "select=user_id,email,display_name,public_key";
    const auto profiles = ann.select<JSONValue>("profiles", card);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].find("display_name")->stringValue(), "Ann");
    EXPECT_EQ(ann.update("profiles", "select=user_id&user_id=eq." + bobSession.user.id, JSONValue::obj({{"display_name", "X"}})), 0);
    EXPECT_EQ(ann.update("profiles", "select=user_id&user_id=eq." + annId, JSONValue::obj({{"display_name", "Ann B."}})), 1);

    const auto org = ann.rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}));
    ASSERT_TRUE(org && org->objectValue());
    const std::string orgId = idOf(*org);
    EXPECT_EQ(ann.select<JSONValue>("orgs", "select=*&order=created_at").size(), 1u);
    EXPECT_TRUE(bob.select<JSONValue>("orgs", "select=*&order=created_at").empty());

    // An outsider can neither join nor change the organisation.
    const auto joined = failureOf([&] {
        bob.insertOnly("org_members", JSONValue::obj({{"org_id", orgId}, {"user_id", bobSession.user.id},
                                                      {"role", "admin"}, {"custom_role_id", JSONValue()},
                                                      {"added_by", bobSession.user.id}}));
    });
    EXPECT_EQ(joined.status(), 403);
    EXPECT_EQ(joined.code(), "42501");
    EXPECT_EQ(bob.update("orgs", "id=eq." + orgId, JSONValue::obj({{"name", "Mine"}})), 0);
    EXPECT_EQ(bob.deleteRows("org_members", "org_id=eq." + orgId), 0);

    // An invitation turns into a membership when the invited person joins; the call earlier
    // versions make at every sign-in joins nothing.
    const auto invite = ann.insert<JSONValue>(
        "org_invites", JSONValue::obj({{"org_id", orgId}, {"email", "bob@example.test"}, {"role", "operator"},
                                       {"invited_by", annId}}));
    EXPECT_EQ(invite.find("role")->stringValue(), "operator");
    EXPECT_EQ(bob.rpc("accept_invites", JSONValue::obj({}))->text(), "0");
    EXPECT_TRUE(bob.select<JSONValue>("org_members", "select=org_id").empty());
    const auto pending = bob.rpc("pending_invites", JSONValue::obj({}));
    ASSERT_TRUE(pending && pending->arrayValue() && pending->arrayValue()->size() == 1);
    EXPECT_EQ(pending->arrayValue()->front().find("org_name")->stringValue(), "Acme");
    bob.rpc("accept_invite", JSONValue::obj({{"p_invite", idOf(invite)}}));
    const auto membership = bob.select<JSONValue>("org_members", "select=org_id,role&user_id=eq." + bobSession.user.id);
    ASSERT_EQ(membership.size(), 1u);
    EXPECT_EQ(membership[0].find("role")->stringValue(), "operator");
    EXPECT_EQ(bob.select<JSONValue>("profiles", RestQuery::select("user_id").in("user_id", {annId, bobSession.user.id})).size(), 2u);
    EXPECT_TRUE(bob.select<JSONValue>("profiles", RestQuery::select("user_id").in("user_id", {})).empty());
    // An operator cannot invite others.
    EXPECT_EQ(failureOf([&] {
                  bob.insertOnly("org_invites", JSONValue::obj({{"org_id", orgId}, {"email", "eve@example.test"},
                                                                {"role", "admin"}, {"invited_by", bobSession.user.id}}));
              }).code(),
              "42501");
    // A value put into a filter is percent-encoded: unencoded, the "+" of this address would
    // arrive as a blank and match nobody.
    SupabaseClient cat(SupabaseConfig(backend.url(), backend.publishableKey()));
    signUp(cat, "cat+work@example.test");
    EXPECT_EQ(cat.select<JSONValue>("profiles", RestQuery::select("user_id").eq("email", "cat+work@example.test")).size(), 1u);
    EXPECT_TRUE(cat.select<JSONValue>("profiles", "select=user_id&email=eq.cat+work@example.test").empty());
    // Names made of the filters' own syntax match as the one value each is, in a comparison
    // and as an item of a list.
    // "#" and "%": left raw, the first cuts the query short and the second is decoded again.
    for (const std::string hostile : {"a,b", "x),user_id.neq.(0", "say \"hi\" \\", "&select=*", "q:r.s", "tag#1&x",
                                      "100%25 sure", "%zz"}) {
        EXPECT_EQ(cat.update("profiles", RestQuery::select("user_id").eq("user_id", catId(cat)),
                             JSONValue::obj({{"display_name", hostile}})),
                  1);
        EXPECT_EQ(cat.select<JSONValue>("profiles", RestQuery::select("user_id").eq("display_name", hostile)).size(), 1u)
            << hostile;
        EXPECT_EQ(cat.select<JSONValue>("profiles", RestQuery::select("user_id").in("display_name", {"a", hostile, "b"}))
                      .size(),
                  1u)
            << hostile;
        EXPECT_TRUE(cat.select<JSONValue>("profiles", RestQuery::select("user_id").in("display_name", {hostile + "?"}))
                        .empty())
            << hostile;
    }
    // A refusal of the REST interface itself carries its code.
    const auto unknown = failureOf([&] { ann.select<JSONValue>("no_such_table", "select=user_id"); });
    EXPECT_EQ(unknown.status(), 404);
    EXPECT_EQ(unknown.code(), "PGRST205");
}

TEST(SupabaseBackend, UpsertsStoreNoSecondCopyAndStorageNeverReplaces)
{
    Backend backend;
    SupabaseClient ann(SupabaseConfig(backend.url(), backend.publishableKey()));
    SupabaseClient eve(SupabaseConfig(backend.url(), backend.publishableKey()));
    signUp(ann, "ann@example.test");
    signUp(eve, "eve@example.test");
    const std::string orgId = idOf(*ann.rpc("create_org", JSONValue::obj({{"p_name", "Acme"}})));

    const auto group = JSONValue(JSONValue::Array{JSONValue::obj({{"org_id", orgId}, {"name", "Ops"}})});
    for (int i = 0; i < 2; ++i)
        ann.postRows("groups", group, "on_conflict=org_id,name", "resolution=ignore-duplicates,return=minimal");
    EXPECT_EQ(ann.select<JSONValue>("groups", "select=*&org_id=eq." + orgId + "&order=name").size(), 1u);

    const ostrel::Bytes chunk = {1, 2, 3, 0, 255};
    ann.uploadObject("team-recordings", orgId + "/rec-1/0.bin", chunk);
    const auto again = failureOf([&] { ann.uploadObject("team-recordings", orgId + "/rec-1/0.bin", chunk); });
    EXPECT_EQ(again.status(), 409);
    // On the wire that refusal is HTTP 400 with its own status in the body, as the hosted
    // storage answers; the client reads the status from the body.
    const auto wire = failureOf([&] {
        ann.send("POST", "/storage/v1/object/team-recordings/" + orgId + "/rec-1/0.bin", JSONValue::obj({}),
                 ann.accessToken());
    });
    EXPECT_EQ(wire.status(), 400);
    EXPECT_EQ(wire.message(), "The resource already exists");
    const auto outsider = failureOf([&] { eve.uploadObject("team-recordings", orgId + "/rec-2/0.bin", chunk); });
    EXPECT_EQ(outsider.status(), 403);
    EXPECT_EQ(failureOf([&] { ann.uploadObject("no-bucket", orgId + "/0.bin", chunk); }).status(), 404);

    // Single sign-on discovery works before anyone is signed in.
    backend.addSsoDomain("acme.test", orgId, true);
    SupabaseClient nobody(SupabaseConfig(backend.url(), backend.publishableKey()));
    EXPECT_EQ(nobody.rpcAnon("team_sso_discover", JSONValue::obj({{"p_domain", "Acme.test"}}))->text(),
              R"({"sso":true,"enforce":true})");
    EXPECT_EQ(nobody.rpcAnon("team_sso_discover", JSONValue::obj({{"p_domain", "other.test"}}))->text(),
              R"({"sso":false,"enforce":false})");
    // Without a signed-in user the procedures of signed-in users are refused.
    EXPECT_EQ(failureOf([&] { nobody.rpcAnon("create_org", JSONValue::obj({{"p_name", "X"}})); }).status(), 401);
}

TEST(SupabaseBackend, TenCallersWithADueTokenShareOneRefresh)
{
    Backend backend;
    backend.setTokenLifetime(30);               // inside the refresh margin from the start
    SupabaseClient client(SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto first = signUp(client, "ann@example.test");
    // The refreshed token lies outside the margin, so a caller that comes after the refresh
    // takes it as it is; and the refresh is held until every caller waits on it.
    backend.setTokenLifetime(3600);
    backend.holdRefreshes(true);
    backend.forgetRequests();

    std::vector<std::string> tokens(10);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < tokens.size(); ++i)
        callers.emplace_back([&, i] { tokens[i] = client.accessToken(); });
    const bool waiting = releaseOnceAllWait(backend, client, tokens.size());
    for (auto& caller : callers)
        caller.join();
    EXPECT_TRUE(waiting) << "not every caller waited on the one refresh";
    EXPECT_EQ(backend.count("POST", "/auth/v1/token", "grant_type=refresh_token"), 1u);
    EXPECT_NE(tokens[0], first.accessToken);
    for (const auto& token : tokens)
        EXPECT_EQ(token, tokens[0]);
    EXPECT_EQ(client.session()->accessToken, tokens[0]);
    EXPECT_NE(client.session()->refreshToken, first.refreshToken);
    // The new token works: a table call with it succeeds.
    EXPECT_EQ(client.select<JSONValue>("profiles", "select=user_id").size(), 1u);
}

TEST(SupabaseBackend, ARevokedRefreshTokenFailsEveryWaitingCallerAlike)
{
    Backend backend;
    backend.setTokenLifetime(10);
    SupabaseClient client(SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto session = signUp(client, "ann@example.test");
    backend.revokeRefreshToken(session.refreshToken);
    // The refresh is held until every caller waits on it, so none comes after it failed.
    backend.holdRefreshes(true);
    backend.forgetRequests();

    std::vector<std::optional<SupabaseError>> errors(10);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < errors.size(); ++i)
        callers.emplace_back([&, i] {
            try {
                client.accessToken();
            } catch (const SupabaseError& e) {
                errors[i] = e;
            }
        });
    const bool waiting = releaseOnceAllWait(backend, client, errors.size());
    for (auto& caller : callers)
        caller.join();
    EXPECT_TRUE(waiting) << "not every caller waited on the one refresh";
    EXPECT_EQ(backend.count("POST", "/auth/v1/token", "grant_type=refresh_token"), 1u);
    for (const auto& error : errors) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), 400);
        EXPECT_EQ(error->code(), "refresh_token_already_used");
        EXPECT_FALSE(SupabaseClient::isOffline(*error));
    }
    // A failed refresh leaves the session as it was; the next call tries again.
    EXPECT_EQ(client.session(), session);
    EXPECT_THROW(client.accessToken(), SupabaseError);
    EXPECT_EQ(backend.count("POST", "/auth/v1/token", "grant_type=refresh_token"), 2u);
}

TEST(SupabaseBackend, SignOutEndsTheSessionAndWinsOverALateRefresh)
{
    // A refresh on its way while the person signs out: its answer must not sign them back in,
    // whether the server spent the token before the sign-out reached it (the answer is a new
    // session) or after (the answer is a refusal caused by the sign-out itself).
    struct Case { const char* name; bool holdBeforeTheCheck; };
    for (const auto& c : {Case{"spent before the sign-out", false}, Case{"checked after the sign-out", true}}) {
        SCOPED_TRACE(c.name);
        Backend backend;
        backend.setTokenLifetime(10);
        SupabaseClient client(SupabaseConfig(backend.url(), backend.publishableKey()));
        const auto session = signUp(client, "ann@example.test");
        std::vector<bool> announced;
        client.setSessionChanged([&](const std::optional<AuthSession>& s) { announced.push_back(s.has_value()); });

        if (c.holdBeforeTheCheck)
            backend.holdRefreshUntilSignOut();
        else
            backend.setRefreshDelay(500ms);
        std::optional<SupabaseError> late;
        std::thread caller([&] {
            try {
                client.accessToken();
            } catch (const SupabaseError& e) {
                late = e;
            }
        });
        ASSERT_TRUE([&] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (backend.count("POST", "/auth/v1/token", "grant_type=refresh_token") == 0)
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
            return true;
        }());
        client.signOut();
        caller.join();
        ASSERT_TRUE(late);
        EXPECT_EQ(late->message(), "Not signed in.");
        EXPECT_EQ(client.session(), std::nullopt);
        EXPECT_EQ(announced, std::vector<bool>{false});

        // The backend ended the session too: its refresh token buys nothing now.
        backend.setRefreshDelay(0ms);
        EXPECT_EQ(failureOf([&] { client.refresh(session.refreshToken); }).status(), 400);
        EXPECT_EQ(client.session(), std::nullopt);
    }
}

TEST(SupabaseBackend, AClosedPortIsOfflineAndAWrongKeyIsRefused)
{
    // A bound port nobody listens on: connecting is refused, and no other test can take it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    SupabaseClient offline(SupabaseConfig("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "k"));
    const auto error = failureOf([&] { offline.refresh("token"); });
    ::close(fd);
    EXPECT_EQ(error.code(), "network");
    EXPECT_EQ(error.status(), 0);
    EXPECT_TRUE(error.message().starts_with("Can't reach the Ostrel database. Check your connection. ("));
    EXPECT_TRUE(SupabaseClient::isOffline(error));

    Backend backend;
    SupabaseClient wrongKey(SupabaseConfig(backend.url(), "not-the-key"));
    const auto refused = failureOf([&] { wrongKey.rpcAnon("team_sso_discover", JSONValue::obj({{"p_domain", "x"}})); });
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(refused.message(), "Invalid API key");
    EXPECT_FALSE(SupabaseClient::isOffline(refused));
    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("apikey"), "not-the-key");
    EXPECT_EQ(seen[0].header("User-Agent"), "Ostrel/0.1");
}
