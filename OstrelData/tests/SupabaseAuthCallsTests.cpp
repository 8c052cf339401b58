// The sign-in and account calls of the backend client against a loopback server that answers
// what each case needs: what each call sends, and what it makes of the answer.

#include "OstrelData/SupabaseClient.h"

#include "testsupport/HttpServer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace ostrel::data;
using ostrel::testsupport::HttpExchange;
using ostrel::testsupport::HttpReply;
using ostrel::testsupport::HttpServer;
using namespace std::chrono_literals;

namespace {

const char* const UserId = "8f0e5f4b-5a3e-4c59-9d8e-3b8c8a9b0c11";

std::string sessionAnswer(const std::string& access, const std::string& userId = UserId)
{
    return R"({"access_token":")" + access + R"(","refresh_token":"r-)" + access
        + R"(","expires_in":3600,"user":{"id":")" + userId + R"(","email":"a@x.io"}})";
}

const AuthSession& signedIn()
{
    static const AuthSession session = [] {
        AuthSession held;
        held.accessToken = "held";
        held.refreshToken = "held-refresh";
        held.expiresAt = std::chrono::system_clock::now() + 24h;
        held.user.id = UserId;
        return held;
    }();
    return session;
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

// Answers by "METHOD target", else by "METHOD path"; anything else is a 404.
struct Answers {
    std::mutex mutex;
    std::map<std::string, HttpReply> replies;

    void set(const std::string& key, HttpReply reply)
    {
        std::lock_guard lock(mutex);
        replies[key] = std::move(reply);
    }
    HttpReply operator()(const HttpExchange& request)
    {
        std::lock_guard lock(mutex);
        auto found = replies.find(request.method + " " + request.target);
        if (found == replies.end())
            found = replies.find(request.method + " " + request.path);
        return found == replies.end() ? HttpReply::json(404, R"({"msg":"no route"})") : found->second;
    }
};

struct Fixture {
    Answers answers;
    HttpServer server{[this](const HttpExchange& request) { return answers(request); }};
    SupabaseClient client{SupabaseConfig(server.url(), "pk")};

    HttpExchange last() const { return server.requests().back(); }
};

} // namespace

TEST(SupabaseAuthCalls, EachCallSendsItsRequest)
{
    Fixture f;
    const std::string session = sessionAnswer("new");
    f.answers.set("POST /auth/v1/token?grant_type=password", HttpReply::json(200, session));
    f.answers.set("POST /auth/v1/token?grant_type=id_token", HttpReply::json(200, session));
    f.answers.set("POST /auth/v1/token?grant_type=pkce", HttpReply::json(200, session));
    f.answers.set("POST /auth/v1/verify", HttpReply::json(200, session));
    f.answers.set("POST /auth/v1/signup", HttpReply::json(200, session));
    f.answers.set("POST /auth/v1/recover", HttpReply::json(200, "{}"));
    f.answers.set("POST /auth/v1/factors/f%2F1%202/challenge", HttpReply::json(200, R"({"id":"ch"})"));
    f.answers.set("POST /auth/v1/factors/f%2F1%202/verify", HttpReply::json(200, session));
    f.answers.set("POST /auth/v1/passkeys/authentication/options", HttpReply::json(200, R"({"challenge_id":"c"})"));
    f.answers.set("POST /auth/v1/passkeys/authentication/verify", HttpReply::json(200, session));
    f.answers.set("POST /auth/v1/sso", HttpReply::json(200, R"({"url":"https://idp.example/start"})"));
    f.answers.set("PUT /auth/v1/user", HttpReply::json(200, "{}"));

    struct Case { const char* name; std::function<void()> call; std::string target; std::string body;
                  std::optional<std::string> bearer; };
    const Case cases[] = {
        {"sign-up", [&] { f.client.signUp("a@x.io", "pw", "Ann"); }, "/auth/v1/signup",
         R"({"email":"a@x.io","password":"pw","data":{"display_name":"Ann"}})", std::nullopt},
        {"sign-in", [&] { f.client.signIn("a@x.io", "pw"); }, "/auth/v1/token?grant_type=password",
         R"({"email":"a@x.io","password":"pw"})", std::nullopt},
        {"identity token", [&] { f.client.signInWithIdToken("apple", "tok", "n"); }, "/auth/v1/token?grant_type=id_token",
         R"({"provider":"apple","id_token":"tok","nonce":"n"})", std::nullopt},
        {"code exchange", [&] { f.client.exchangeAuthCode("c0de", "verifier"); }, "/auth/v1/token?grant_type=pkce",
         R"({"auth_code":"c0de","code_verifier":"verifier"})", std::nullopt},
        {"recovery code", [&] { f.client.verifyRecoveryCode("a@x.io", "123456"); }, "/auth/v1/verify",
         R"({"type":"recovery","email":"a@x.io","token":"123456"})", std::nullopt},
        {"recovery with both", [&] { f.client.sendRecoveryCode("a@x.io", "chal", "http://127.0.0.1:47822/"); },
         "/auth/v1/recover?redirect_to=http%3A%2F%2F127.0.0.1%3A47822%2F",
         R"({"email":"a@x.io","code_challenge":"chal","code_challenge_method":"s256"})", std::nullopt},
        {"recovery, redirect only", [&] { f.client.sendRecoveryCode("a@x.io", std::nullopt, "http://h/"); },
         "/auth/v1/recover?redirect_to=http%3A%2F%2Fh%2F", R"({"email":"a@x.io"})", std::nullopt},
        {"recovery, challenge only", [&] { f.client.sendRecoveryCode("a@x.io", "chal", std::nullopt); },
         "/auth/v1/recover", R"({"email":"a@x.io","code_challenge":"chal","code_challenge_method":"s256"})",
         std::nullopt},
        {"challenge, id encoded", [&] { f.client.mfaChallenge("f/1 2"); }, "/auth/v1/factors/f%2F1%202/challenge", "{}",
         "Bearer new"},
        {"verify, id encoded", [&] { f.client.mfaVerify("f/1 2", "ch", "123456"); }, "/auth/v1/factors/f%2F1%202/verify",
         R"({"challenge_id":"ch","code":"123456"})", "Bearer new"},
        {"passkey options", [&] { f.client.passkeyOptions(); }, "/auth/v1/passkeys/authentication/options", "{}",
         std::nullopt},
        {"passkey verify", [&] { f.client.passkeySignIn("c", JSONValue::obj({{"id", "x"}}), std::nullopt); },
         "/auth/v1/passkeys/authentication/verify", R"({"challenge_id":"c","credential":{"id":"x"}})", std::nullopt},
        {"single sign-on", [&] { f.client.ssoURL("acme.example", "http://127.0.0.1:1/", "chal"); }, "/auth/v1/sso",
         R"({"domain":"acme.example","redirect_to":"http://127.0.0.1:1/","code_challenge":"chal",)"
         R"("code_challenge_method":"s256","skip_http_redirect":true})",
         std::nullopt},
        {"new password", [&] { f.client.updatePassword("fresh"); }, "/auth/v1/user", R"({"password":"fresh"})",
         "Bearer new"},
        {"metadata", [&] { f.client.updateUserData(JSONValue::obj({{"must_change_password", false}})); },
         "/auth/v1/user", R"({"data":{"must_change_password":false}})", "Bearer new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        const auto sent = f.last();
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Authorization"), c.bearer);
        EXPECT_EQ(sent.header("apikey"), "pk");
        EXPECT_EQ(sent.header("Prefer"), std::nullopt);
    }
    EXPECT_EQ(f.client.oauthURL("github", "http://127.0.0.1:47821/", "ch.al"),
              f.server.url() + "/auth/v1/authorize?provider=github&redirect_to=http%3A%2F%2F127.0.0.1%3A47821%2F"
                               "&code_challenge=ch.al&code_challenge_method=s256");
}

TEST(SupabaseAuthCalls, SessionAnswersAreStoredAndFailuresLeaveTheSessionAlone)
{
    Fixture f;
    std::vector<std::string> announced;
    f.client.setSessionChanged([&](const std::optional<AuthSession>& s) { announced.push_back(s ? s->accessToken : "-"); });
    f.client.setSession(signedIn());
    announced.clear();

    // Empty answers of the calls that must give a session.
    for (const char* key : {"POST /auth/v1/token?grant_type=password", "POST /auth/v1/token?grant_type=id_token",
                            "POST /auth/v1/token?grant_type=pkce", "POST /auth/v1/verify"})
        f.answers.set(key, HttpReply{.status = 200});
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { f.client.signIn("a", "b"); }, [&] { f.client.signInWithIdToken("apple", "t", "n"); },
             [&] { f.client.exchangeAuthCode("c", "v"); }, [&] { f.client.verifyRecoveryCode("a", "1"); }}) {
        const auto error = failureOf(call);
        EXPECT_EQ(error.message(), "The request failed (empty answer).");
        EXPECT_EQ(error.status(), 0);
    }
    // A refusal passes through with its code.
    f.answers.set("POST /auth/v1/token?grant_type=password",
                  HttpReply::json(400, R"({"error_code":"invalid_credentials","msg":"Invalid login credentials"})"));
    EXPECT_EQ(failureOf([&] { f.client.signIn("a", "b"); }).code(), "invalid_credentials");
    // Sign-up without a session (confirmation first) stores nothing; with a null token it
    // still goes to the session reader.
    f.answers.set("POST /auth/v1/signup", HttpReply::json(200, R"({"id":"u","email":"a@x.io"})"));
    EXPECT_EQ(f.client.signUp("a", "b", "c"), std::nullopt);
    f.answers.set("POST /auth/v1/signup", HttpReply{.status = 200});
    EXPECT_EQ(f.client.signUp("a", "b", "c"), std::nullopt);
    f.answers.set("POST /auth/v1/signup", HttpReply::json(200, R"({"access_token":null,"user":{"id":"u"}})"));
    EXPECT_EQ(failureOf([&] { f.client.signUp("a", "b", "c"); }).message(), "The sign-in answer was not understood.");
    EXPECT_EQ(f.client.session(), signedIn());
    EXPECT_TRUE(announced.empty());

    f.answers.set("POST /auth/v1/token?grant_type=password", HttpReply::json(200, sessionAnswer("fresh")));
    EXPECT_EQ(f.client.signIn("a", "b").accessToken, "fresh");
    EXPECT_EQ(f.client.session()->accessToken, "fresh");
    EXPECT_EQ(announced, std::vector<std::string>{"fresh"});
}

TEST(SupabaseAuthCalls, CheckingAPasswordEndsItsOwnSessionOnly)
{
    Fixture f;
    f.client.setSession(signedIn());
    f.answers.set("POST /auth/v1/token?grant_type=password", HttpReply::json(200, sessionAnswer("side")));
    f.answers.set("POST /auth/v1/logout?scope=local", HttpReply::json(500, "{}"));
    f.client.checkPassword("a@x.io", "right");
    EXPECT_EQ(f.client.session(), signedIn());
    EXPECT_EQ(f.last().target, "/auth/v1/logout?scope=local");
    EXPECT_EQ(f.last().header("Authorization"), "Bearer side");
    EXPECT_EQ(f.last().body, "{}");

    f.server.stop();
    Fixture g;
    g.answers.set("POST /auth/v1/token?grant_type=password",
                  HttpReply::json(400, R"({"error_code":"invalid_credentials","msg":"Invalid login credentials"})"));
    EXPECT_EQ(failureOf([&] { g.client.checkPassword("a@x.io", "wrong"); }).code(), "invalid_credentials");
    EXPECT_EQ(g.server.requestCount(), 1u);
    // An answer without a token still passes and sends no sign-out.
    g.answers.set("POST /auth/v1/token?grant_type=password", HttpReply::json(200, "{}"));
    g.client.checkPassword("a@x.io", "right");
    EXPECT_EQ(g.server.requestCount(), 2u);
}

TEST(SupabaseAuthCalls, APasskeyOfAnotherAccountIsRevokedAndRefused)
{
    Fixture f;
    f.client.setSession(signedIn());
    f.answers.set("POST /auth/v1/passkeys/authentication/verify", HttpReply::json(200, sessionAnswer("pk-session")));
    f.answers.set("POST /auth/v1/logout?scope=local", HttpReply{.status = 204});

    const auto error = failureOf([&] {
        f.client.passkeySignIn("c", JSONValue(JSONObject{}), std::string("0e2b1a77-0000-4000-8000-000000000000"));
    });
    EXPECT_EQ(error.message(), "That passkey belongs to another Ostrel account. Use the passkey of this account, or "
                               "sign in with that account instead.");
    EXPECT_EQ(error.status(), 403);
    EXPECT_EQ(error.code(), "passkey_other_account");
    EXPECT_EQ(f.last().target, "/auth/v1/logout?scope=local");
    EXPECT_EQ(f.last().header("Authorization"), "Bearer pk-session");
    EXPECT_EQ(f.client.session(), signedIn());

    std::string upper = UserId;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(f.client.passkeySignIn("c", JSONValue(JSONObject{}), upper).accessToken, "pk-session");
    f.client.setSession(signedIn());
    EXPECT_EQ(f.client.passkeySignIn("c", JSONValue(JSONObject{}), std::nullopt).accessToken, "pk-session");

    f.answers.set("POST /auth/v1/passkeys/authentication/verify", HttpReply{.status = 200});
    EXPECT_EQ(failureOf([&] { f.client.passkeySignIn("c", JSONValue(JSONObject{}), std::nullopt); }).message(),
              "The server didn't answer the passkey check.");
    f.answers.set("POST /auth/v1/passkeys/authentication/options", HttpReply{.status = 200});
    const auto noOptions = failureOf([&] { f.client.passkeyOptions(); });
    EXPECT_EQ(noOptions.message(), "The server didn't start the passkey check.");
    EXPECT_EQ(noOptions.code(), "passkey");
}

TEST(SupabaseAuthCalls, ReadsTheSmallAnswersOfFactorsProvidersAndSingleSignOn)
{
    Fixture f;
    // Calls that need the person's token send nothing without a session.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { f.client.updatePassword("x"); }, [&] { f.client.updateUserData(JSONValue(JSONObject{})); },
             [&] { f.client.listFactors(); }, [&] { f.client.mfaChallenge("f"); }})
        EXPECT_EQ(failureOf(call).status(), 401);
    EXPECT_EQ(f.server.requestCount(), 0u);
    f.client.setSession(signedIn());

    f.answers.set("GET /auth/v1/user", HttpReply::json(200, R"({"id":"u","factors":[{"id":"t1","factor_type":"totp",)"
                                                            R"("status":"verified","friendly_name":"Phone"}]})"));
    EXPECT_EQ(f.client.listFactors(), (std::vector<MfaFactor>{{"t1", "totp", "verified", "Phone"}}));
    f.answers.set("GET /auth/v1/user", HttpReply::json(200, R"({"id":"u"})"));
    EXPECT_TRUE(f.client.listFactors().empty());

    struct Challenge { const char* answer; std::optional<std::string> id; };
    for (const auto& c : {Challenge{R"({"id":""})", ""}, Challenge{R"({"id":"c9"})", "c9"},
                          Challenge{R"({"id":5})", std::nullopt}, Challenge{"[]", std::nullopt},
                          Challenge{"", std::nullopt}}) {
        SCOPED_TRACE(c.answer);
        f.answers.set("POST /auth/v1/factors/f/challenge", HttpReply::json(200, c.answer));
        if (c.id) {
            EXPECT_EQ(f.client.mfaChallenge("f"), *c.id);
        } else {
            const auto error = failureOf([&] { f.client.mfaChallenge("f"); });
            EXPECT_EQ(error.message(), "The server didn't start the check.");
            EXPECT_EQ(error.status(), 502);
            EXPECT_EQ(error.code(), "mfa");
        }
    }

    struct Provider { const char* answer; int status; std::optional<bool> enabled; };
    for (const auto& c : {Provider{R"({"external":{"github":true}})", 200, true},
                          Provider{R"({"external":{"GitHub":false}})", 200, false},
                          Provider{R"({"external":{"google":true}})", 200, false},
                          Provider{R"({"external":{"github":"yes"}})", 200, false},
                          Provider{R"({"external":[]})", 200, std::nullopt}, Provider{"{}", 200, std::nullopt},
                          Provider{R"({"external":{"github":true}})", 500, std::nullopt}}) {
        SCOPED_TRACE(c.answer);
        f.answers.set("GET /auth/v1/settings", HttpReply::json(c.status, c.answer));
        EXPECT_EQ(f.client.providerEnabled("github"), c.enabled);
    }

    for (const char* answer : {R"({"url":""})", R"({"url":3})", "[]", ""}) {
        SCOPED_TRACE(answer);
        f.answers.set("POST /auth/v1/sso", HttpReply::json(200, answer));
        const auto error = failureOf([&] { f.client.ssoURL("d.example", "r", "c"); });
        EXPECT_EQ(error.message(), "The single sign-on service didn't give a sign-in address.");
        EXPECT_EQ(error.status(), 502);
        EXPECT_EQ(error.code(), "sso");
    }
}
