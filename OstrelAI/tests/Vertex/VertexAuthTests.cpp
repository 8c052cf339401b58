#include "OstrelAI/Vertex/VertexAuth.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"
#include "OstrelAI/tests/Support/ServiceAccounts.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

namespace {

// An AiHttp over the real transport, whose clock reads `now` (seconds since 1970).
struct Harness {
    ProviderServer server{ProviderServer::Scheme::Https};
    LoopbackMode loopback{&server};
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
    AiHttp http = make();

    AiHttp make()
    {
        AiClientOptions options;
        options.clock = [now = now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
        options.googleTokenUrl = server.url() + "/default-token";
        return AiHttp(std::make_shared<URLSessionTransport>(), options);
    }

    std::string token(const std::string& file) { return VertexAuth::token(http, file, {}); }
    std::optional<AiError> failure(const std::string& file)
    {
        try {
            token(file);
            return std::nullopt;
        } catch (const AiError& error) {
            return error;
        }
    }
    std::vector<ostrel::testsupport::HttpExchange> requestsTo(const std::string& path) const
    {
        std::vector<ostrel::testsupport::HttpExchange> out;
        for (auto& request : server.requests())
            if (request.path == path)
                out.push_back(request);
        return out;
    }
};

// A name no other test uses, so the process-wide cache starts empty for it.
std::string freshEmail(const std::string& what)
{
    static std::atomic<int> counter{0};
    return what + "-" + std::to_string(++counter) + "@proj.iam.gserviceaccount.com";
}

} // namespace

TEST(VertexAuth, SignsTheGrantAndCachesTheToken)
{
    Harness h;
    serveTokens(h.server, "/default-token");
    const std::string email = freshEmail("cache");
    const std::string file = keyFile(email, testKey(0).pkcs8Pem);
    EXPECT_EQ(h.token(file), "ya29.test-1");
    EXPECT_EQ(h.token(file), "ya29.test-1");             // cached: one request
    ASSERT_EQ(h.requestsTo("/default-token").size(), 1u);

    const auto request = h.requestsTo("/default-token")[0];
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(request.body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
    const auto jwt = splitJwt(formOf(request.body).at("assertion"));
    ASSERT_TRUE(jwt);
    for (const auto& piece : jwt->pieces)
        EXPECT_EQ(piece.find_first_of("=+/"), std::string::npos) << piece;
    EXPECT_EQ(jwt->header, R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(jwt->claims, R"({"iss":")" + email + R"(","scope":"https://www.googleapis.com/auth/cloud-platform","aud":")" +
                               h.server.url() + R"(/default-token","iat":1700000000,"exp":1700003600})");
    EXPECT_TRUE(opensslVerifies(testKey(0).publicPem, jwt->signingInput, jwt->signature));

    // The same account with another key is another entry; the key's own address is the audience.
    serveTokens(h.server, "/own-token", R"(,"expires_in":3599)", "own");
    const std::string other = keyFile(email, testKey(1).pkcs1Pem, h.server.url() + "/own-token");
    EXPECT_EQ(h.token(other), "own-1");
    const auto second = splitJwt(formOf(h.requestsTo("/own-token").at(0).body).at("assertion"));
    EXPECT_NE(second->claims.find(R"("aud":")" + h.server.url() + R"(/own-token")"), std::string::npos);
    EXPECT_EQ(h.token(file), "ya29.test-1");
    EXPECT_EQ(h.token(other), "own-1");
}

TEST(VertexAuth, RenewsAMinuteBeforeExpiry)
{
    struct Case { const char* name; std::string extra; int64_t lifetime; };
    const Case cases[] = {
        {"the reply's lifetime", R"(,"expires_in":600)", 600},
        {"no lifetime: an hour", "", 3600},
        {"zero: an hour", R"(,"expires_in":0)", 3600},
        {"negative: an hour", R"(,"expires_in":-5)", 3600},
        {"fractional is cut", R"(,"expires_in":120.9)", 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        serveTokens(h.server, "/default-token", c.extra);
        const std::string file = keyFile(freshEmail("renew"), testKey(0).pkcs8Pem);
        const int64_t start = h.now->load();
        EXPECT_EQ(h.token(file), "ya29.test-1");
        h.now->store(start + c.lifetime - 61);      // 61 seconds left: kept
        EXPECT_EQ(h.token(file), "ya29.test-1");
        h.now->store(start + c.lifetime - 60);      // 60 left: renewed
        EXPECT_EQ(h.token(file), "ya29.test-2");
        EXPECT_EQ(h.requestsTo("/default-token").size(), 2u);
    }
}

TEST(VertexAuth, Failures)
{
    Harness h;
    serveTokens(h.server, "/default-token");
    h.server.route("/refuses", ProviderFixture::json(400, R"({"error":"invalid_grant","error_description":"Bad assertion eyJhbGci"})"));
    h.server.route("/empty", ProviderFixture::json(200, "{}"));
    h.server.route("/garbage", ProviderFixture::json(200, "<html>"));
    const std::string pem = testKey(0).pkcs8Pem;
    const auto withUri = [&](const std::string& uri) { return keyFile(freshEmail("fail"), pem, uri); };
    const std::string invalid = "The service account key isn't valid JSON";
    const std::string unreadable = "The service account key's private key can't be read";
    struct Case { const char* name; std::string file; AiError error; };
    const Case cases[] = {
        {"empty field", "", AiError(invalid, AiErrorKind::Config)},
        {"not JSON", "{client_email:", AiError(invalid, AiErrorKind::Config)},
        {"not an object", "[]", AiError(invalid, AiErrorKind::Config)},
        {"no private key", R"({"client_email":"a@b"})", AiError(invalid, AiErrorKind::Config)},
        {"empty address", R"({"client_email":"","private_key":"x"})", AiError(invalid, AiErrorKind::Config)},
        {"a key that is not PEM", keyFile(freshEmail("fail"), "not a key"), AiError(unreadable, AiErrorKind::Config)},
        {"an encrypted key", keyFile(freshEmail("fail"), testKey(0).encryptedPem), AiError(unreadable, AiErrorKind::Config)},
        {"a token address without TLS", withUri("http://127.0.0.1:1/token"),
         AiError("The service account key's token address must start with https://", AiErrorKind::Config)},
        {"refused: only the status is shown", withUri(h.server.url() + "/refuses"),
         AiError("Google refused the service account: HTTP 400", AiErrorKind::Auth)},
        {"no token in the reply", withUri(h.server.url() + "/empty"),
         AiError("Google refused the service account: no token returned", AiErrorKind::Auth)},
        {"an unreadable reply", withUri(h.server.url() + "/garbage"),
         AiError("Could not reach the provider: it sent an unreadable answer", AiErrorKind::Unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.failure(c.file), c.error);
    }
    // Nothing was fetched for the files refused before the exchange.
    EXPECT_TRUE(h.requestsTo("/default-token").empty());
    // A failure leaves nothing cached: the same account fetches again.
    const std::string email = freshEmail("after-failure");
    EXPECT_TRUE(h.failure(keyFile(email, pem, h.server.url() + "/empty")));
    EXPECT_EQ(h.token(keyFile(email, pem)), "ya29.test-1");
}
