#include "OstrelAI/Aws/SigV4.h"

#include "OstrelAI/Json/JSON.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::ai;

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point at(int64_t seconds)
{
    return Clock::time_point(std::chrono::seconds(seconds));
}

// Runs `check` under several zones and locales: the signature may depend on neither.
void underZonesAndLocales(const std::function<void()>& check)
{
    const char* savedZone = std::getenv("TZ");
    const std::string zone = savedZone ? savedZone : "";
    for (const char* tz : {"UTC", "Pacific/Kiritimati", "America/St_Johns", "Asia/Kathmandu"}) {
        for (const char* locale : {"C", "de_DE.UTF-8", "ar_SA.UTF-8", "th_TH.UTF-8"}) {
            SCOPED_TRACE(std::string(tz) + " " + locale);
            setenv("TZ", tz, 1);
            tzset();
            setenv("LC_ALL", locale, 1);
            std::setlocale(LC_ALL, locale);   // absent locales leave "C": the zones still vary
            check();
        }
    }
    if (savedZone)
        setenv("TZ", zone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    unsetenv("LC_ALL");
    std::setlocale(LC_ALL, "C");
}

} // namespace

// AWS's worked example of the signing process (IAM ListUsers, 2015-08-30T12:36:00Z) and its
// published signature.
TEST(SigV4, PublishedWorkedExample)
{
    underZonesAndLocales([] {
        const auto headers = SigV4::sign("GET", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08", {}, "us-east-1",
                                         "iam", {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt},
                                         at(1440938160), {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}});
        EXPECT_EQ(headers.at("authorization"),
                  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
                  "SignedHeaders=content-type;host;x-amz-date, "
                  "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
        EXPECT_EQ(headers.at("x-amz-date"), "20150830T123600Z");
        EXPECT_EQ(headers.at("host"), "iam.amazonaws.com");
    });
}

// Bedrock-shaped requests signed by botocore (fixtures/aws/make-sigv4-vectors.py).
TEST(SigV4, MatchesBotocoreOnBedrockRequests)
{
    std::ifstream in(std::string(OSTREL_AI_FIXTURES) + "/aws/sigv4-vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto vectors = JSON::parse(text.str());
    ASSERT_TRUE(vectors);
    ASSERT_EQ(vectors->items().size(), 4u);
    underZonesAndLocales([&] {
        for (const auto& v : vectors->items()) {
            SCOPED_TRACE(*v["name"].str());
            SigV4::Headers extra;
            for (const auto& pair : v["headers"].items())
                extra.emplace_back(*pair[0].str(), *pair[1].str());
            const std::string token = *v["sessionToken"].str();
            const auto signedHeaders = SigV4::sign(
                *v["method"].str(), *v["url"].str(), asBytes(*v["body"].str()), *v["region"].str(), *v["service"].str(),
                {*v["accessKeyId"].str(), *v["secretAccessKey"].str(), token.empty() ? std::nullopt : std::optional(token)},
                at(v["time"].longValue()), extra);
            std::map<std::string, std::string> expected;
            for (const auto& member : v["signed"].objectValue()->members())
                expected[member.key] = *member.value.str();
            EXPECT_EQ(signedHeaders, expected);
        }
    });
}

TEST(SigV4, WhatIsSigned)
{
    const SigV4::Credentials keys{"AK", "secret", std::nullopt};
    const auto signedNames = [](const std::map<std::string, std::string>& headers) {
        const std::string& auth = headers.at("authorization");
        const size_t start = auth.find("SignedHeaders=") + 14;
        return auth.substr(start, auth.find(',', start) - start);
    };
    struct Case { const char* name; std::string url; SigV4::Headers extra; std::optional<std::string> token; std::string host;
                  std::string names; };
    const Case cases[] = {
        {"no scheme: the host is the text's start", "example.com/a?b", {}, std::nullopt, "example.com", "host;x-amz-date"},
        {"a port stays in the host", "https://h.test:8443/x", {}, std::nullopt, "h.test:8443", "host;x-amz-date"},
        {"Host is replaced by the address's", "https://h.test/", {{"Host", "evil.test"}}, std::nullopt, "h.test",
         "host;x-amz-date"},
        {"a token is signed", "https://h.test/", {{"content-type", "a"}}, "tok", "h.test",
         "content-type;host;x-amz-date;x-amz-security-token"},
        {"an empty token is not", "https://h.test/", {{"content-type", "a"}}, "", "h.test", "content-type;host;x-amz-date"},
        {"names sort by bytes, a prefix first", "https://h.test/", {{"X-Amz-Meta", "1"}, {"x-amz", "2"}}, std::nullopt, "h.test",
         "host;x-amz;x-amz-date;x-amz-meta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto headers = SigV4::sign("POST", c.url, {}, "r", "s", {"AK", "secret", c.token}, at(0), c.extra);
        EXPECT_EQ(headers.at("host"), c.host);
        EXPECT_EQ(signedNames(headers), c.names);
        EXPECT_EQ(headers.contains("x-amz-security-token"), c.token && !c.token->empty());
    }
    // Values are trimmed of spaces and tabs only; the later of two same names wins.
    const auto trimmed = SigV4::sign("POST", "https://h.test/", {}, "r", "s", keys, at(0),
                                     {{"Content-Type", " \tfirst "}, {"content-type", " \t a  b \t"}});
    EXPECT_EQ(trimmed.at("content-type"), "a  b");
    // Same inputs, same signature; a different query order is a different request.
    const auto once = SigV4::sign("GET", "https://h.test/p?b=2&a=1", {}, "r", "s", keys, at(5), {});
    EXPECT_EQ(SigV4::sign("GET", "https://h.test/p?b=2&a=1", {}, "r", "s", keys, at(5), {}), once);
    EXPECT_NE(SigV4::sign("GET", "https://h.test/p?a=1&b=2", {}, "r", "s", keys, at(5), {}).at("authorization"),
              once.at("authorization"));
}

TEST(SigV4, CanonicalPathsAndDates)
{
    struct Case { std::string path; std::string canonical; };
    const Case cases[] = {
        {"", "/"},
        {"/model/a%3Ab/converse", "/model/a%253Ab/converse"},
        {"/a b", "/a%20b"},
        {"/~-_./x", "/~-_./x"},
        {"/\xC3\xA9t\xC3\xA9", "/%C3%A9t%C3%A9"},
        {"/a/../b//c", "/a/../b//c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SigV4::canonicalPath(c.path), c.canonical) << c.path;
    underZonesAndLocales([] {
        EXPECT_EQ(SigV4::amzDate(at(1704164645) + std::chrono::milliseconds(999)), "20240102T030405Z");
        EXPECT_EQ(SigV4::amzDate(at(951782400)), "20000229T000000Z");
    });
}
