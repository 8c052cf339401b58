#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Regex.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ostrel::ai;

namespace {

std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

const std::string Alnum16 = "AbCdEfGh12345678";
const std::string Jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fwpM";

} // namespace

TEST(Redactor, EachRuleReplacesItsSecret)
{
    struct Case { const char* name; std::string in; std::string out; };
    const Case cases[] = {
        {"empty", "", ""},
        {"nothing secret", "ls -la /home", "ls -la /home"},
        {"private key block",
         "a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA\n-----END OPENSSH PRIVATE KEY-----\nz",
         "a\n[private key removed]\nz"},
        {"private key without end", "x -----BEGIN RSA PRIVATE KEY-----\nMIIE\nmore\n", "x [private key removed]"},
        {"two key blocks stay apart",
         "-----BEGIN PRIVATE KEY-----1-----END PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----2"
         "-----END EC PRIVATE KEY-----",
         "[private key removed] mid [private key removed]"},
        {"public key stays", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
        {"openai key", "key sk-" + Alnum16 + "xyz end", "key [key removed] end"},
        {"anthropic key", "sk-ant-api03-" + Alnum16, "[key removed]"},
        {"openrouter key", "(sk-or-v1-" + Alnum16 + ")", "([key removed])"},
        {"short sk- stays", "sk-short", "sk-short"},
        {"aws key id", "id=AKIAIOSFODNN7EXAMPLE.", "id=[key removed]."},
        {"aws key inside a word stays", "xAKIAIOSFODNN7EXAMPLEx", "xAKIAIOSFODNN7EXAMPLEx"},
        {"github classic", "ghp_" + Alnum16 + "abcdEFGH1234", "[token removed]"},
        {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdefghij", "[token removed]"},
        {"slack", "xoxb-1234567890-abcdef", "[token removed]"},
        {"google key", "AIza" + repeat("a", 35), "[key removed]"},
        {"google key, 34 stays", "AIza" + repeat("a", 34), "AIza" + repeat("a", 34)},
        {"google key, 36 stays", "AIza" + repeat("a", 36), "AIza" + repeat("a", 36)},
        {"jwt", "t " + Jwt + " u", "t [token removed] u"},
        {"jwt after a hyphen", "x-" + Jwt, "x-[token removed]"},
        {"jwt with short part stays", "eyJhbGciOi.short.eyJzdWIiOiIx", "eyJhbGciOi.short.eyJzdWIiOiIx"},
        {"gitlab", "glpat-" + Alnum16, "[token removed]"},
        {"hugging face", "hf_" + Alnum16 + "abcd", "[token removed]"},
        {"npm", "npm_" + Alnum16 + "abcd", "[token removed]"},
        {"resend", "re_" + Alnum16, "[token removed]"},
        {"bearer header", "Authorization: Bearer abcdefghijklmnop", "Authorization: Bearer [removed]"},
        {"bearer lower case", "bearer abcdefghijklmnop", "bearer [removed]"},
        {"password pair", "password=hunter22", "password=[removed]"},
        {"quoted password", "password='hunter22'", "password='[removed]'"},
        {"capital key", "PASSWORD: hunter22", "PASSWORD: [removed]"},
        {"three characters stay", "password=abc", "password=abc"},
        {"json api key", "{\"apiKey\": \"abcd1234\"}", "{\"apiKey\": \"[removed]\"}"},
        {"json api_key", "{\"API_KEY\":\"abcd1234\", \"n\":1}", "{\"API_KEY\":\"[removed]\", \"n\":1}"},
        {"value stops at comma", "token=abcdef,next", "token=[removed],next"},
        {"already redacted stays", "token=[removed]", "token=[removed]"},
        {"url password", "https://ada:s3cret@example.org/x", "https://ada:[removed]@example.org/x"},
        {"url without password stays", "https://example.org:8443/x", "https://example.org:8443/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Redactor::redact(c.in), c.out);
    }
}

TEST(Redactor, LiteralsGoFirstAndEveryOccurrence)
{
    const std::vector<std::string> literals = {"", "Tr0ub4dor", "pw"};
    EXPECT_EQ(Redactor::redact("a Tr0ub4dor b Tr0ub4dor", literals), "a [removed] b [removed]");
    // "password=" followed by the removed literal is not marked twice.
    EXPECT_EQ(Redactor::redact("password=Tr0ub4dor", literals), "password=[removed]");
    EXPECT_EQ(Redactor::redact("nothing", std::vector<std::string>{""}), "nothing");
    EXPECT_EQ(Redactor::redact("", literals), "");
    EXPECT_EQ(Redactor::redact("pw", literals), "[removed]");
}

// The token rule only tries the first "eyJ" of a run, for linear time; it must give what the
// plain form of the rule gives.
TEST(Redactor, FastTokenRuleAgreesWithThePlainRule)
{
    using ostrel::platform::Regex;
    const Regex plain("\\beyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}");
    const std::string texts[] = {
        Jwt,
        "x-" + Jwt,
        "eyJ-" + Jwt,
        "eyJshort-" + Jwt + "-tail",
        "aeyJ" + Jwt.substr(3),
        "eyJaaaaaaaa.bbbbbbbb eyJcccccccc.dddddddd.eeeeeeee",
        Jwt + "." + Jwt,
        Jwt + " " + Jwt,
        "-eyJ-eyJ-eyJaaaaaaaa.bbbbbbbb.cccccccc",
        "eyJaaaaaaaa.bbbbbbbb.cccc eyJaaaaaaaa.bbbbbbbb.cccccccc",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Redactor::redact(text), plain.replaceAll(text, "[token removed]"));
    }
}

TEST(Redactor, LongAdversarialRunsFinish)
{
    // Each of these made an earlier form of a rule retry a long run at every position.
    const std::string texts[] = {
        repeat("eyJ-", 100'000),
        repeat("-----BEGIN ", 50'000),
        repeat("password ", 50'000),
        "://" + repeat("a:", 100'000),
        repeat("sk-abc ", 50'000),
        "sk-" + repeat("a", 1'000'000),
        "Bearer " + repeat("a", 1'000'000),
        "password=" + repeat("a", 1'000'000),
        "-" + repeat("a", 1'000'000) + "-" + Jwt,
    };
    for (const auto& text : texts) {
        const auto out = Redactor::redact(text);
        EXPECT_NE(out, "[text removed]");
        EXPECT_LE(out.size(), text.size() + 32);
    }
}

TEST(Redactor, FirstUseFromManyThreadsBuildsOneTable)
{
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = Redactor::redact("password=hunter22 " + Jwt); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, "password=[removed] [token removed]");
}
