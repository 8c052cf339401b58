// The request routine and the session store against a loopback HTTP server that answers
// what each test needs, including answers no real backend would give.

#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Http.h"

#include "testsupport/HostileAnswers.h"
#include "testsupport/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace ostrel::data;
using ostrel::testsupport::HttpExchange;
using ostrel::testsupport::HttpReply;
using ostrel::testsupport::HttpServer;
using namespace std::chrono_literals;

namespace {

AuthSession sessionExpiringIn(std::chrono::seconds seconds, std::string token = "old-access")
{
    AuthSession session;
    session.accessToken = std::move(token);
    session.refreshToken = "old-refresh";
    session.expiresAt = std::chrono::system_clock::now() + seconds;
    session.user.id = "8f0e5f4b-5a3e-4c59-9d8e-3b8c8a9b0c11";
    return session;
}

std::string sessionAnswer(const std::string& access, const std::string& extra = "")
{
    return R"({"access_token":")" + access + R"(","refresh_token":"r-)" + access + R"(","expires_in":3600,)"
        R"("user":{"id":"8f0e5f4b-5a3e-4c59-9d8e-3b8c8a9b0c11","email":"a@x.io")" + extra + "}}";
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

} // namespace

TEST(SupabaseClient, SendsTheHeadersAndBodyOfEveryRequest)
{
    HttpServer server([](const HttpExchange&) { return HttpReply::json(200, "[]"); });
    SupabaseClient client(SupabaseConfig(server.url() + "/", "publishable"));
    client.send("POST", "/rest/v1/rpc/f", JSONValue::obj({{"b", JSONValue(2)}, {"a", "\xC3\xA9"}}), "tok",
                "return=minimal");
    client.send("GET", "/rest/v1/t?select=*");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/rest/v1/rpc/f");
    EXPECT_EQ(seen[0].header("apikey"), "publishable");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("Prefer"), "return=minimal");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen[0].header("User-Agent"), "Ostrel/0.1");
    EXPECT_EQ(seen[0].body, R"({"b":2,"a":"\u00E9"})");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].header("apikey"), "publishable");
    EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(seen[1].header("Prefer"), std::nullopt);
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
    EXPECT_TRUE(seen[1].body.empty());
}

TEST(SupabaseClient, MapsEveryAnswerToAResultOrAnError)
{
    struct Case { const char* name; int status; std::string body; std::optional<std::string> result;
                  std::string message; std::optional<std::string> code; };
    const Case cases[] = {
        {"204 empty", 204, "", std::nullopt, "", std::nullopt},
        {"200 blanks", 200, " \r\n\t ", std::nullopt, "", std::nullopt},
        {"200 json", 200, R"({"a":[1,2]})", R"({"a":[1,2]})", "", std::nullopt},
        {"200 not json", 200, "<html>", std::nullopt, "The Ostrel database sent an answer that could not be read.", std::nullopt},
        {"400 description wins over error", 400, R"({"error":"invalid_grant","error_description":"Invalid login credentials"})",
         std::nullopt, "Invalid login credentials", std::nullopt},
        {"422 msg and text error_code", 422, R"({"code":422,"error_code":"weak_password","msg":"Password too short"})",
         std::nullopt, "Password too short", "weak_password"},
        {"401 numeric code is no code", 401, R"({"code":401,"message":"JWT expired"})", std::nullopt, "JWT expired", std::nullopt},
        {"403 text code of the REST interface", 403, R"({"code":"42501","message":"denied","details":null})",
         std::nullopt, "denied", "42501"},
        {"502 html page", 502, "<html><body>Bad gateway</body></html>", std::nullopt, "The request failed (502).", std::nullopt},
        {"409 object without a message keeps its code", 409, R"({"code":"23505","msg":5})", std::nullopt,
         "The request failed (409).", "23505"},
        {"500 array", 500, "[]", std::nullopt, "The request failed (500).", std::nullopt},
        // Ill-formed UTF-8 is refused in rows, a long string's as a short one's, and repaired in
        // an error's message.
        {"200 ill-formed UTF-8 in a long string", 200, "[{\"name\":\"" + std::string(40, 'a') + "\xff\xfe\"}]",
         std::nullopt, "The Ostrel database sent an answer that could not be read.", std::nullopt},
        {"200 ill-formed UTF-8 in a short string", 200, "[\"\xc3\x28\"]", std::nullopt,
         "The Ostrel database sent an answer that could not be read.", std::nullopt},
        {"400 ill-formed UTF-8 in the message", 400, "{\"message\":\"bad \xff row\"}", std::nullopt,
         "bad \xef\xbf\xbd row", std::nullopt},
    };
    std::atomic<size_t> index = 0;
    HttpServer server([&](const HttpExchange&) {
        const auto& c = cases[index.load()];
        return HttpReply::json(c.status, c.body);
    });
    SupabaseClient client(SupabaseConfig(server.url(), "k"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        index = i;
        if (c.message.empty()) {
            const auto result = client.send("GET", "/x");
            EXPECT_EQ(result.has_value(), c.result.has_value());
            if (result && c.result) {
                EXPECT_EQ(result->text(), *c.result);
            }
        } else {
            const auto error = failureOf([&] { client.send("GET", "/x"); });
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.code(), c.code);
        }
    }
}

TEST(SupabaseClient, RefusesBadAddressesBeforeSending)
{
    HttpServer server([](const HttpExchange&) { return HttpReply::json(200, "{}"); });
    for (const std::string& base : {std::string("not an address"), std::string("http://example.invalid"),
                                   std::string("ftp://127.0.0.1")}) {
        SCOPED_TRACE(base);
        SupabaseClient client(SupabaseConfig(base, "k"));
        const auto error = failureOf([&] { client.send("GET", "/auth/v1/settings"); });
        EXPECT_EQ(error.message(), "The request address is not valid.");
        EXPECT_EQ(error.status(), 0);
        EXPECT_EQ(error.code(), std::nullopt);
    }
    SupabaseClient client(SupabaseConfig(server.url(), "k"));
    EXPECT_EQ(failureOf([&] { client.send("GET", "/a b"); }).message(), "The request address is not valid.");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(SupabaseClient, ReadsSessionAnswers)
{
    const auto before = std::chrono::system_clock::now();
    const auto session = SupabaseClient::parseSession(JSONValue::parse(R"({
        "access_token":"a","refresh_token":"r","expires_in":120,
        "user":{"id":"u1","email":"a@x.io","email_confirmed_at":"2024-05-01T12:00:00.5Z",
                "user_metadata":{"must_change_password":true},
                "factors":[{"id":"f","factor_type":"totp","status":"verified"}]}})"));
    EXPECT_EQ(session.accessToken, "a");
    EXPECT_EQ(session.refreshToken, "r");
    EXPECT_EQ(session.user.id, "u1");
    EXPECT_EQ(session.user.email, "a@x.io");
    EXPECT_EQ(session.user.emailConfirmedAt, Timestamp::parse("2024-05-01T12:00:00.5Z"));
    EXPECT_TRUE(session.user.mustChangePassword);
    ASSERT_EQ(session.user.factors.size(), 1u);
    EXPECT_GE(session.expiresAt, before + 120s);
    EXPECT_LE(session.expiresAt, std::chrono::system_clock::now() + 120s);

    struct Case { const char* name; const char* json; };
    const Case defaults[] = {
        {"no expiry", R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}})"},
        {"expiry as text", R"({"access_token":"a","refresh_token":"r","expires_in":"60","user":{"id":"u","user_metadata":{"must_change_password":"true"},"email_confirmed_at":"yesterday"}})"},
    };
    for (const auto& c : defaults) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::system_clock::now();
        const auto s = SupabaseClient::parseSession(JSONValue::parse(c.json));
        EXPECT_GE(s.expiresAt, start + 3600s);
        EXPECT_LE(s.expiresAt, std::chrono::system_clock::now() + 3600s);
        EXPECT_FALSE(s.user.mustChangePassword);
        EXPECT_EQ(s.user.email, std::nullopt);
        EXPECT_EQ(s.user.emailConfirmedAt, std::nullopt);
        EXPECT_TRUE(s.user.factors.empty());
    }

    const char* const malformed[] = {
        "[]", R"({"access_token":"a","refresh_token":"r"})", R"({"access_token":"a","refresh_token":"r","user":[]})",
        R"({"access_token":1,"refresh_token":"r","user":{"id":"u"}})", R"({"access_token":"a","refresh_token":"r","user":{"id":5}})",
        R"({"access_token":"a","user":{"id":"u"}})",
    };
    for (const char* json : malformed) {
        SCOPED_TRACE(json);
        const auto error = failureOf([&] { SupabaseClient::parseSession(JSONValue::parse(json)); });
        EXPECT_EQ(error.message(), "The sign-in answer was not understood.");
        EXPECT_EQ(error.status(), 0);
    }
}

TEST(SupabaseClient, RefreshesOnlyWithinTheLastMinute)
{
    std::atomic<int> refreshes = 0;
    HttpServer server([&](const HttpExchange& request) {
        if (request.target == "/auth/v1/token?grant_type=refresh_token") {
            EXPECT_EQ(request.body, R"({"refresh_token":"old-refresh"})");
            EXPECT_EQ(request.header("Authorization"), std::nullopt);
            return HttpReply::json(200, sessionAnswer("new-" + std::to_string(++refreshes)));
        }
        return HttpReply::json(404, "{}");
    });
    SupabaseClient client(SupabaseConfig(server.url(), "k"));
    const auto error = failureOf([&] { client.accessToken(); });
    EXPECT_EQ(error.message(), "Not signed in.");
    EXPECT_EQ(error.status(), 401);

    struct Case { std::chrono::seconds left; bool refreshes; };
    const Case cases[] = {{61s, false}, {3600s, false}, {60s, true}, {1s, true}, {-30s, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.count());
        client.setSession(sessionExpiringIn(c.left));
        const int before = refreshes;
        const auto token = client.accessToken();
        EXPECT_EQ(refreshes - before, c.refreshes ? 1 : 0);
        EXPECT_EQ(token, c.refreshes ? "new-" + std::to_string(refreshes.load()) : "old-access");
        EXPECT_EQ(client.session()->accessToken, token);
    }
}

TEST(SupabaseClient, SignOutAnnouncesFirstAndNeverFails)
{
    std::vector<std::string> order;
    std::mutex mutex;
    HttpServer server([&](const HttpExchange& request) {
        std::lock_guard lock(mutex);
        order.push_back("request " + request.target + " " + request.header("Authorization").value_or("-"));
        return HttpReply::json(500, "{}");
    });
    SupabaseClient client(SupabaseConfig(server.url(), "k"));
    int calls = 0;
    client.setSessionChanged([&](const std::optional<AuthSession>& session) {
        std::lock_guard lock(mutex);
        ++calls;
        order.push_back(session ? "changed " + session->accessToken : "changed none");
    });
    client.signOut();
    EXPECT_EQ(order, std::vector<std::string>{"changed none"});
    EXPECT_EQ(server.requestCount(), 0u);

    client.setSession(sessionExpiringIn(3600s, "tok"));
    client.signOut();
    EXPECT_EQ(order, (std::vector<std::string>{"changed none", "changed tok", "changed none",
                                               "request /auth/v1/logout?scope=local Bearer tok"}));
    EXPECT_EQ(client.session(), std::nullopt);
    EXPECT_EQ(calls, 3);

    client.revoke("");
    client.revoke(std::nullopt);
    EXPECT_EQ(server.requestCount(), 1u);
    client.revoke("other");
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests().back().body, "{}");
}

TEST(SupabaseClient, TableCallsBuildTheirPathsAndCountRows)
{
    HttpServer server([](const HttpExchange& request) {
        if (request.path == "/rest/v1/object")
            return HttpReply::json(200, R"({"id":1})");
        if (request.path == "/rest/v1/empty")
            return HttpReply{.status = 200};
        return HttpReply::json(200, R"([{"a":1},{"a":2}])");
    });
    SupabaseClient client(SupabaseConfig(server.url(), "k"));
    // A table call needs a signed-in user and sends nothing without one.
    EXPECT_EQ(failureOf([&] { client.select<JSONValue>("t", "select=*"); }).status(), 401);
    EXPECT_EQ(server.requestCount(), 0u);

    client.setSession(sessionExpiringIn(3600s, "tok"));
    EXPECT_EQ(client.select<JSONValue>("t", "select=*&a=eq.1").size(), 2u);
    EXPECT_TRUE(client.select<JSONValue>("object", "").empty());
    EXPECT_EQ(client.update("t", "a=eq.1", JSONValue::obj({{"a", JSONValue(3)}})), 2);
    EXPECT_EQ(client.update("empty", "a=eq.1", JSONValue::obj({})), 0);
    EXPECT_EQ(client.deleteRows("object", "id=eq.1"), 0);
    EXPECT_EQ(client.insert<JSONValue>("t", JSONValue::obj({{"a", JSONValue(1)}})).text(), R"({"a":1})");
    EXPECT_EQ(failureOf([&] { client.insert<JSONValue>("empty", JSONValue::obj({})); }).message(), "The row was not returned.");
    client.insertOnly("t", JSONValue::obj({{"a", JSONValue(1)}}));
    client.postRows("t", JSONValue(JSONValue::Array{}), "", "return=minimal");
    client.postRows("t", JSONValue(JSONValue::Array{}), "on_conflict=pair_id", "resolution=merge-duplicates,return=minimal");
    client.rpc("f", JSONValue::obj({}));
    client.rpcAnon("g", JSONValue::obj({}));

    struct Seen { std::string method, target, prefer, bearer; };
    const std::vector<Seen> expected = {
        {"GET", "/rest/v1/t?select=*&a=eq.1", "-", "Bearer tok"},
        {"GET", "/rest/v1/object?", "-", "Bearer tok"},
        {"PATCH", "/rest/v1/t?a=eq.1", "return=representation", "Bearer tok"},
        {"PATCH", "/rest/v1/empty?a=eq.1", "return=representation", "Bearer tok"},
        {"DELETE", "/rest/v1/object?id=eq.1", "return=representation", "Bearer tok"},
        {"POST", "/rest/v1/t", "return=representation", "Bearer tok"},
        {"POST", "/rest/v1/empty", "return=representation", "Bearer tok"},
        {"POST", "/rest/v1/t", "return=minimal", "Bearer tok"},
        {"POST", "/rest/v1/t", "return=minimal", "Bearer tok"},
        {"POST", "/rest/v1/t?on_conflict=pair_id", "resolution=merge-duplicates,return=minimal", "Bearer tok"},
        {"POST", "/rest/v1/rpc/f", "-", "Bearer tok"},
        {"POST", "/rest/v1/rpc/g", "-", "-"},
    };
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(seen[i].header("Prefer").value_or("-"), expected[i].prefer);
        EXPECT_EQ(seen[i].header("Authorization").value_or("-"), expected[i].bearer);
    }
}

TEST(SupabaseClient, UploadKeepsSlashesAndRefusesStepsOutOfTheBucket)
{
    HttpServer server([](const HttpExchange& request) {
        if (request.path.find("taken") != std::string::npos)
            return HttpReply::json(400, R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})");
        return HttpReply::json(200, R"({"Key":"x"})");
    });
    SupabaseClient client(SupabaseConfig(server.url(), "k"));
    client.setSession(sessionExpiringIn(3600s, "tok"));
    const ostrel::Bytes bytes = {0, 1, 2, 255};
    client.uploadObject("team-recordings", "org/rec 1/0.bin", bytes);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.target, "/storage/v1/object/team-recordings/org/rec%201/0.bin");
    EXPECT_EQ(seen.header("x-upsert"), "false");
    EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen.body, std::string("\0\1\2\xff", 4));

    const auto duplicate = failureOf([&] { client.uploadObject("b", "taken/0.bin", bytes); });
    EXPECT_EQ(duplicate.status(), 409);
    EXPECT_EQ(duplicate.message(), "The resource already exists");
    for (const char* path : {"../other/0.bin", "a/./b", "a//b", "", "a/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf([&] { client.uploadObject("b", path, bytes); }).message(), "The request address is not valid.");
    }
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(SupabaseClient, OfflineMeansATransportFailureOnly)
{
    EXPECT_TRUE(SupabaseClient::isOffline(SupabaseError("x", 0, "network")));
    EXPECT_TRUE(SupabaseClient::isOffline(SupabaseError("x", 0, "timeout")));
    EXPECT_FALSE(SupabaseClient::isOffline(SupabaseError("x", 400, "invalid_credentials")));
    EXPECT_FALSE(SupabaseClient::isOffline(SupabaseError("x", 500)));
    EXPECT_FALSE(SupabaseClient::isOffline(ostrel::CancelledError("cancelled")));
    EXPECT_FALSE(SupabaseClient::isOffline(std::runtime_error("other")));
    EXPECT_FALSE(SupabaseClient::isOffline(std::exception_ptr{}));

    // A server that never answers within the time limit.
    HttpServer stalled([&stalled](const HttpExchange&) {
        stalled.waitForStop(60s);
        return HttpReply{};
    });
    ostrel::platform::Http::Options options;
    options.timeout = 300ms;
    SupabaseClient client(SupabaseConfig(stalled.url(), "k"), std::make_shared<ostrel::platform::Http>(options));
    // A caller's own Http brings its own time limit.
    const auto slow = failureOf([&] { client.send("GET", "/x"); });
    EXPECT_EQ(slow.code(), "timeout");
    EXPECT_EQ(slow.message(), "The Ostrel database took too long to answer.");
    EXPECT_TRUE(SupabaseClient::isOffline(slow));
}

// Every poller of a team reads the backend through this one routine, so a hostile or broken
// backend must not be able to take the machine's memory: each answer is cut at the bound as it
// arrives, before any tree is built, whatever its status.
TEST(SupabaseClient, AnAnswerPastTheBoundIsRefusedAsItArrives)
{
    const ostrel::testsupport::EndlessAnswer endless;
    const ostrel::testsupport::EndlessAnswer twentyMegabytes{.most = 20'000'000};
    // An answer of exactly the bound is read whole.
    std::string fits = "[{}";
    size_t rows = 1;
    for (; fits.size() + 4 <= SupabaseClient::maxAnswerBytes; ++rows)
        fits += ",{}";
    fits += std::string(SupabaseClient::maxAnswerBytes - fits.size() - 1, ' ') + "]";
    HttpServer server([&](const HttpExchange& request) {
        if (request.path == "/rest/v1/hosts")
            return endless.reply();
        if (request.path == "/rest/v1/fits")
            return HttpReply::json(200, fits);
        auto reply = twentyMegabytes.reply();
        reply.status = request.path == "/rest/v1/refused" ? 500 : 200;
        return reply;
    });
    SupabaseClient client(SupabaseConfig(server.url(), "k"));
    client.setSession(sessionExpiringIn(3600s, "tok"));
    ASSERT_EQ(fits.size(), SupabaseClient::maxAnswerBytes);
    EXPECT_EQ(client.select<JSONValue>("fits", "select=*").size(), rows);

    const ostrel::testsupport::PeakMemory peak;
    for (const char* table : {"hosts", "big", "refused"}) {
        SCOPED_TRACE(table);
        const SupabaseError failure = failureOf([&] { client.select<JSONValue>(table, "select=*"); });
        EXPECT_EQ(failure.message(), "The Ostrel database sent an answer too large to read (more than 4 MiB).");
        EXPECT_FALSE(SupabaseClient::isOffline(failure));
    }
    EXPECT_LT(peak.riseBytes(), uint64_t{48} << 20);
    EXPECT_LT(endless.sent->count.load(), uint64_t{20} << 20);
}
