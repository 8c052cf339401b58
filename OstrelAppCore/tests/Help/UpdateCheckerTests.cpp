#include "OstrelAppCore/Help/UpdateChecker.h"

#include "OstrelPlatform/Http.h"
#include "testsupport/HttpServer.h"
#include "testsupport/TcpServer.h"
#include "testsupport/TlsFront.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace ostrel::core;
using ostrel::asBytes;
using ostrel::testsupport::HttpReply;
using ostrel::testsupport::HttpServer;
using ostrel::testsupport::TlsFront;

namespace {

AppVersion v(const char* text)
{
    return *AppVersion::parse(text);
}

std::optional<UpdateInfo> parse(const std::string& manifest, const char* current = "1.2")
{
    return UpdateChecker::parse(asBytes(manifest), v(current), "mac");
}

} // namespace

TEST(AppVersion, ReadsAndOrders)
{
    for (const char* bad : {"v1.2", "1.2-beta", "1", "1.2.3.4.5", "1..2", "", "1.-2", "1.+2", "1.2 .3", "99999999999999999999.1"})
        EXPECT_FALSE(AppVersion::parse(bad)) << bad;
    EXPECT_EQ(v(" \t1.2.3\t").description(), "1.2.3");
    EXPECT_EQ(v("01.2").description(), "1.2");
    EXPECT_EQ(v("1.2.3.4").shortText(), "1.2.3");
    EXPECT_EQ(v("1.2").shortText(), "1.2");
    EXPECT_LT(v("1.2"), v("1.2.0"));
    EXPECT_NE(v("1.2"), v("1.2.0"));
    EXPECT_LT(v("1.2.0"), v("1.2.0.1"));
    EXPECT_LT(v("1.9"), v("1.10"));
    EXPECT_FALSE(v("1.2") < v("1.2"));
}

TEST(UpdateChecker, ParsesTheManifest)
{
    EXPECT_EQ(parse(R"({"version":"1.2.0","url":"https://x.test/d"})")->version, v("1.2.0"));
    EXPECT_FALSE(parse(R"({"version":"1.2","url":"https://x.test/d"})", "1.2.0"));
    EXPECT_FALSE(parse(R"({"version":"1.3","url":"http://x.test/d"})"));
    EXPECT_FALSE(parse(R"({"version":"1.3","url":"https://"})"));
    // A download address needs a host of its own.
    for (const char* hostless : {"https:///dl", "https://:443/dl", "https://user@/dl", "https://?x", "https://#x"})
        EXPECT_FALSE(parse(R"({"version":"1.3","url":")" + std::string(hostless) + "\"}")) << hostless;
    EXPECT_TRUE(parse(R"({"version":"1.3","url":"https://user@x.test:8443/dl"})"));
    EXPECT_EQ(parse(R"({"version":"1.3","url":"HTTPS://x.test/d"})")->url, "HTTPS://x.test/d");
    EXPECT_FALSE(parse(R"([1])"));
    EXPECT_FALSE(parse("not json"));

    const auto entry = parse(R"({"version":"9.0","url":"https://top.test","released":"2024-05-01T10:00:00Z",)"
                             R"("mac":{"version":"1.5","url":"https://mac.test"}})");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->version, v("1.5"));
    EXPECT_EQ(entry->url, "https://mac.test");
    EXPECT_EQ(entry->released, ostrel::data::Timestamp::parse("2024-05-01T10:00:00Z"));

    EXPECT_EQ(parse(R"({"mac":"text","macos":{"version":"1.6","url":"https://m.test"}})")->version, v("1.6"));
    EXPECT_EQ(parse(R"({"mac":"text","version":"1.7","url":"https://t.test"})")->version, v("1.7"));

    const std::string notes(301, 'n');
    EXPECT_EQ(parse(R"({"version":"1.3","url":"https://x.test","notes":")" + notes + "\"}")->notes, notes.substr(0, 300));
}

TEST(UpdateChecker, SizeLimit)
{
    std::string body = R"({"version":"1.3","url":"https://x.test","pad":")";
    const auto padded = [&](size_t total) { return body + std::string(total - body.size() - 2, 'p') + "\"}"; };
    EXPECT_TRUE(parse(padded(UpdateChecker::ManifestLimit)));
    EXPECT_FALSE(parse(padded(UpdateChecker::ManifestLimit + 1)));
}

TEST(UpdateChecker, ChecksAnHttpsServer)
{
    std::string manifest;
    int status = 200;
    HttpServer server([&](const auto&) { return HttpReply::json(status, manifest); });
    TlsFront front(server.port());
    ostrel::platform::Http::Options options;
    options.trustedCertificates = front.caFile().string();
    ostrel::platform::Http http(options);
    const std::string url = front.url() + "/releases/latest.json";

    manifest = R"({"linux":{"version":"2.0","url":"https://x.test/get"}})";
    const auto found = UpdateChecker::check(v("1.9"), url, &http);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, v("2.0"));
    EXPECT_EQ(server.requests().back().path, "/releases/latest.json");
    EXPECT_FALSE(UpdateChecker::check(v("2.0"), url, &http));           // equal: nothing newer

    manifest = "{broken";
    EXPECT_FALSE(UpdateChecker::check(v("1.0"), url, &http));
    manifest = R"({"version":"2.0","url":"https://x.test/get"})";
    for (int refused : {304, 404, 500}) {
        status = refused;
        EXPECT_FALSE(UpdateChecker::check(v("1.0"), url, &http)) << refused;
    }
    status = 200;
    EXPECT_TRUE(UpdateChecker::check(v("1.0"), url, &http));
    EXPECT_EQ(UpdateChecker::defaultManifestURL("team.example.co"), "https://team.example.co/releases/latest.json");

    const size_t before = server.requestCount();
    EXPECT_FALSE(UpdateChecker::check(v("1.0"), server.url() + "/releases/latest.json", &http));   // plain http
    ostrel::platform::Http untrusting;                                  // unknown certificate
    EXPECT_FALSE(UpdateChecker::check(v("1.0"), url, &untrusting));
    EXPECT_EQ(server.requestCount(), before);
}

TEST(UpdateChecker, StopsReadingAnAnswerPastTheLimit)
{
    // A server that announces and sends far more than a manifest: the check gives up after the
    // limit instead of holding the whole answer.
    constexpr size_t Announced = 200u << 20;
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    ostrel::testsupport::TcpServer server([sent](int fd) {
        namespace Socket = ostrel::testsupport::Socket;
        Socket::readUntil(fd, "\r\n\r\n");
        if (!Socket::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(Announced) + "\r\n\r\n"))
            return;
        const std::string chunk(64 * 1024, ' ');
        while (*sent < Announced && Socket::sendAll(fd, chunk))
            *sent += chunk.size();
    });
    TlsFront front(server.port());
    ostrel::platform::Http::Options options;
    options.trustedCertificates = front.caFile().string();
    ostrel::platform::Http http(options);
    EXPECT_FALSE(UpdateChecker::check(v("1.0"), front.url() + "/releases/latest.json", &http));
    server.stop();
    EXPECT_GT(sent->load(), UpdateChecker::ManifestLimit);     // the answer did come
    EXPECT_LT(sent->load(), Announced / 4);
}
