#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Http/NetGuard.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrel::ai;
using ostrel::Bytes;
using ostrel::toBytes;
using ostrel::toString;
using namespace std::chrono_literals;
using ostrel::ai::testing::LoopbackMode;
using ostrel::ai::testing::RecordingTransport;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

namespace {

const AiError Refused(std::string(NetGuard::Refusal), AiErrorKind::Config);

// Names resolve only as the table says; anything else resolves to nothing.
NetGuard::Resolver fakeDns(std::map<std::string, std::vector<ostrel::Bytes>> table)
{
    return [table](const std::string& name) {
        const auto found = table.find(name);
        return found == table.end() ? std::vector<ostrel::Bytes>{} : found->second;
    };
}

// Answers each request with a redirect status and location, then 200 once the chain ends.
std::shared_ptr<RecordingTransport> redirecting(std::vector<std::pair<int, std::string>> hops)
{
    auto step = std::make_shared<size_t>(0);
    return std::make_shared<RecordingTransport>(nullptr, [hops, step](const AiRequest&) {
        if (*step < hops.size()) {
            const auto& [status, location] = hops[(*step)++];
            std::map<std::string, std::string> headers;
            if (!location.empty())
                headers["location"] = location;
            return AiResponse(status, headers, ostrel::Bytes{});
        }
        return AiResponse(200, {}, ostrel::toBytes("done"));
    });
}

void expectTransportError(const std::function<void()>& work, const std::string& message)
{
    try {
        work();
        ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.message(), message);
    }
}

} // namespace

TEST(NetGuard, AddressRule)
{
    struct Case { const char* host; bool refused; };
    const Case cases[] = {
        {"169.254.169.254", true},
        {"169.254.0.1", true},
        {"169.253.1.1", false},
        {"[fe80::1]", true},
        {"[fe80::1%25en0]", true},
        {"fe80::1%en0", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"::ffff:169.254.169.254", true},
        {"::ffff:8.8.8.8", false},
        {"100.100.100.200", true},
        {"fd00:ec2::254", true},
        {"127.0.0.1", false},
        {"", false},
        {"[]", false},
    };
    const auto noNames = fakeDns({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(NetGuard::isMetadataHost(c.host, noNames), c.refused);
    }
    EXPECT_TRUE(NetGuard::isMetadataAddress("169.254.169.254"));
    EXPECT_FALSE(NetGuard::isMetadataAddress("metadata.internal"));
}

TEST(NetGuard, NamesAreResolvedToSeeWhereTheyPoint)
{
    const auto dns = fakeDns({{"metadata.example", {{8, 8, 8, 8}, {169, 254, 169, 254}}}, {"fine.example", {{1, 1, 1, 1}}}});
    EXPECT_TRUE(NetGuard::isMetadataHost("METADATA.example", dns));
    EXPECT_FALSE(NetGuard::isMetadataHost("fine.example", dns));
    EXPECT_FALSE(NetGuard::isMetadataHost("unknown.example", dns));
    EXPECT_FALSE(NetGuard::isMetadataAddress("metadata.example"));
    // Spellings the system resolver reads itself, with no name server asked.
    LoopbackMode loopback;
    for (const char* spelling : {"2852039166", "0xa9fea9fe", "0251.0376.0251.0376", "169.254.43518"}) {
        SCOPED_TRACE(spelling);
        EXPECT_FALSE(NetGuard::isMetadataAddress(spelling));
        EXPECT_TRUE(NetGuard::isMetadataHost(spelling));
    }
    EXPECT_FALSE(NetGuard::isMetadataHost("2130706433"));   // 127.0.0.1
}

TEST(NetGuard, RefusalsSendNothing)
{
    struct Case { const char* name; std::string url; std::vector<std::pair<int, std::string>> hops; size_t sent; };
    const Case cases[] = {
        {"metadata address", "http://169.254.169.254/latest/meta-data", {}, 0},
        {"name pointing there", "https://metadata.example/v1", {}, 0},
        {"redirect to a link-local address", "https://fine.example/v1", {{302, "http://[fe80::1]/x"}}, 1},
    };
    const auto dns = fakeDns({{"metadata.example", {{169, 254, 1, 1}}}, {"fine.example", {{1, 1, 1, 1}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = redirecting(c.hops);
        auto guard = NetGuard::wrap(inner, dns);
        try {
            guard->send(AiRequest{"GET", c.url, {}, std::nullopt}, {});
            ADD_FAILURE() << "sent";
        } catch (const AiError& error) {
            EXPECT_EQ(error, Refused);
        }
        EXPECT_EQ(inner->requests().size(), c.sent);
    }
    EXPECT_NO_THROW(NetGuard::check("not a url", dns));
    expectTransportError([&] { NetGuard::wrap(redirecting({}), dns)->send(AiRequest{"GET", "mailto:", {}, std::nullopt}, {}); },
                         "The request has no address.");
}

TEST(NetGuard, RedirectRules)
{
    const auto dns = fakeDns({});
    const HeaderList headers = {{"Authorization", "Bearer k"}, {"X-API-Key", "k"}, {"api-key", "k"},
                                {"X-Goog-Api-Key", "k"}, {"X-Amz-Security-Token", "t"}, {"COOKIE", "c"},
                                {"Content-Type", "application/json"}, {"X-Other", "o"}};
    const auto body = ostrel::toBytes("{}");
    const HeaderList withoutType = {{"Authorization", "Bearer k"}, {"X-API-Key", "k"}, {"api-key", "k"},
                                    {"X-Goog-Api-Key", "k"}, {"X-Amz-Security-Token", "t"}, {"COOKIE", "c"},
                                    {"X-Other", "o"}};
    struct Case {
        const char* name;
        std::string method;
        std::string url;
        std::pair<int, std::string> hop;
        AiRequest expected;
    };
    const Case cases[] = {
        {"302 on the same server", "POST", "https://a.example/v1/x", {302, "/v1/y"},
         AiRequest{"GET", "https://a.example/v1/y", withoutType, std::nullopt}},
        {"301 keeps HEAD", "HEAD", "https://a.example/x", {301, "https://a.example/z"},
         AiRequest{"HEAD", "https://a.example/z", withoutType, std::nullopt}},
        {"307 with an explicit default port", "POST", "https://a.example/x", {307, "https://a.example:443/y"},
         AiRequest{"POST", "https://a.example:443/y", headers, body}},
        {"303 to another host drops credentials", "GET", "https://a.example/x", {303, "https://b.example/y"},
         AiRequest{"GET", "https://b.example/y", {{"X-Other", "o"}}, std::nullopt}},
        {"http to https on one host is another server", "GET", "http://a.example/x", {308, "https://a.example/x"},
         AiRequest{"GET", "https://a.example/x", {{"Content-Type", "application/json"}, {"X-Other", "o"}}, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = redirecting({c.hop});
        const bool withBody = c.method == "POST";
        NetGuard::wrap(inner, dns)->send(AiRequest{c.method, c.url, headers, withBody ? std::optional(body) : std::nullopt}, {});
        ASSERT_EQ(inner->requests().size(), 2u);
        EXPECT_EQ(inner->requests()[1], c.expected);
    }
    expectTransportError(
        [&] { NetGuard::wrap(redirecting({{307, "https://b.example/"}}), dns)->send(AiRequest{"POST", "https://a.example/", {}, body}, {}); },
        "The provider redirected the request to another server.");
    expectTransportError(
        [&] { NetGuard::wrap(redirecting({{302, "ftp://a.example/"}}), dns)->send(AiRequest{"GET", "https://a.example/", {}, std::nullopt}, {}); },
        "Redirected to something that is not a web address.");
    // Without a location the redirect itself is the answer.
    auto bare = redirecting({{302, ""}});
    EXPECT_EQ(NetGuard::wrap(bare, dns)->send(AiRequest{"GET", "https://a.example/", {}, std::nullopt}, {}).status, 302);
    // Five are followed, a sixth fails.
    std::vector<std::pair<int, std::string>> five(5, {302, "/again"});
    auto chain = redirecting(five);
    EXPECT_EQ(NetGuard::wrap(chain, dns)->send(AiRequest{"GET", "https://a.example/", {}, std::nullopt}, {}).status, 200);
    EXPECT_EQ(chain->requests().size(), 6u);
    five.push_back({302, "/again"});
    expectTransportError(
        [&] { NetGuard::wrap(redirecting(five), dns)->send(AiRequest{"GET", "https://a.example/", {}, std::nullopt}, {}); },
        "Too many redirects.");
}

TEST(NetGuard, RedirectHopsBetweenTwoRealServers)
{
    ProviderServer second;
    second.route("/landed", ProviderFixture::json(200, R"({"ok":true})"));
    ProviderServer first;
    first.route("/start", ProviderFixture::parse("HTTP 303\nLocation: " + second.url() + "/landed\n\n"));
    LoopbackMode loopback;
    auto guard = NetGuard::transport();
    AiResponse response = guard->send(
        AiRequest{"POST", first.url() + "/start", {{"Authorization", "Bearer secret"}, {"X-Trace", "1"}}, ostrel::toBytes("{}")}, {});
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(second.requestCount(), 1u);
    const auto landed = second.requests()[0];
    EXPECT_EQ(landed.method, "GET");
    EXPECT_FALSE(landed.header("Authorization"));
    EXPECT_EQ(landed.header("X-Trace"), "1");
    EXPECT_TRUE(landed.body.empty());
}
