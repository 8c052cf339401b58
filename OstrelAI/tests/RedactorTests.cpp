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
        {"passwd pair", "passwd: hunter22", "passwd: [removed]"},
        {"password after a colon and a space", "password: xyz9", "password: [removed]"},
        {"a variable ending in passwd", "DB_PASSWD=hunter22", "DB_PASSWD=[removed]"},
        {"a sudoers rule keeps its command", "ana ALL=(root) NOPASSWD: /usr/bin/systemctl restart nginx",
         "ana ALL=(root) NOPASSWD: /usr/bin/systemctl restart nginx"},
        {"a sudoers tag without a space", "%ops ALL=NOPASSWD:/usr/bin/id", "%ops ALL=NOPASSWD:/usr/bin/id"},
        {"a sudoers tag in lower case", "nopasswd: /usr/bin/id", "nopasswd: /usr/bin/id"},
        {"json api key", "{\"apiKey\": \"abcd1234\"}", "{\"apiKey\": \"[removed]\"}"},
        {"json api_key", "{\"API_KEY\":\"abcd1234\", \"n\":1}", "{\"API_KEY\":\"[removed]\", \"n\":1}"},
        {"value stops at comma", "token=abcdef,next", "token=[removed],next"},
        {"already redacted stays", "token=[removed]", "token=[removed]"},
        {"url password", "https://ada:s3cret@example.org/x", "https://[removed]@example.org/x"},
        {"url without password stays", "https://example.org:8443/x", "https://example.org:8443/x"},
        {"url with an empty user and a host without a dot", "redis://:secret@cache:6379", "redis://[removed]@cache:6379"},
        {"url password holding @", "mysql://app:p@ss@db/x", "mysql://[removed]@db/x"},
        {"url password holding /", "amqp://u:a/b@mq/v", "amqp://[removed]@mq/v"},
        {"url user without password stays", "ssh://ada@host/x", "ssh://ada@host/x"},
        {"basic authorization", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [removed]"},
        {"token scheme", "authorization=Token abcd1234efgh", "authorization=Token [removed]"},
        {"digest scheme", "Authorization: Digest abcdef123456", "Authorization: Digest [removed]"},
        {"pgp private key", "a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\nz",
         "a\n[private key removed]\nz"},
        {"pgp private key without end", "x -----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF", "x [private key removed]"},
        {"pgp public key stays", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQ\n-----END PGP PUBLIC KEY BLOCK-----",
         "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQ\n-----END PGP PUBLIC KEY BLOCK-----"},
        {"aws temporary key id", "ASIAIOSFODNN7EXAMPLE", "[key removed]"},
        {"aws key id and secret", "AKIAIOSFODNN7EXAMPLE,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
         "[key removed],[key removed]\n"},
        {"aws secret by name", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         "aws_secret_access_key = [removed]"},
        {"secret key name", "SECRET_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "SECRET_KEY=[removed]"},
        {"github oauth", "gho_" + Alnum16 + "abcd", "[token removed]"},
        {"github user-to-server", "ghu_" + Alnum16 + "abcd", "[token removed]"},
        {"github server-to-server", "ghs_" + Alnum16 + "abcd", "[token removed]"},
        {"github refresh", "ghr_" + Alnum16 + "abcd", "[token removed]"},
        {"--password and a word", "pg_dump --password hunter22 db", "pg_dump --password [removed] db"},
        {"--password=", "tool --password=hunter22 x", "tool --password=[removed] x"},
        {"mysql -p", "mysql -u root -phunter22 shop", "mysql -u root -p[removed] shop"},
        {"mysqldump -p", "mysqldump -phunter22 shop", "mysqldump -p[removed] shop"},
        {"mysql -p that prompts stays", "mysql -u root -p shop", "mysql -u root -p shop"},
        {"mysql port stays", "mysql -P 3306 -h db", "mysql -P 3306 -h db"},
        {"-p of another command stays", "mkdir -pv dir", "mkdir -pv dir"},
        {"sshpass", "sshpass -p hunter22 ssh host", "sshpass -p [removed] ssh host"},
        {"sshpass joined", "sshpass -phunter22 ssh host", "sshpass -p[removed] ssh host"},
        {"sshpass from the environment stays", "sshpass -e ssh host", "sshpass -e ssh host"},
        // Found by fuzzing: an empty value took the next line's first word, hiding it from
        // the rule that needed it.
        {"a name without a value stops at the line's end", "token=\nsshpass -p hunter22 ssh h",
         "token=\nsshpass -p [removed] ssh h"},
        {"a scheme word without a value stops too", "Authorization: Token\nsshpass -p hunter22",
         "Authorization: [removed]\nsshpass -p [removed]"},
        {"sshpass without a password stops too", "sshpass -p \nsshpass -p hunter22 ssh h",
         "sshpass -p \nsshpass -p [removed] ssh h"},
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
// A secret shown cut up leaves no piece of PieceLength bytes; armour lines and runs of one
// byte of a secret are not looked for, so a line of dashes stays.
TEST(Redactor, PiecesOfASecretAreMasked)
{
    const std::vector<std::string> secrets = {"Qx7Lm2Rp9Zt4Wv8KaB3dE6gH", "-----BEGIN KEY-----\nAbCdEfGhIjKlMnOp\n-----END KEY-----",
                                              "short"};
    struct Case { const char* name; std::string in; std::string out; };
    const Case cases[] = {
        {"a cut head", "x Qx7Lm2Rp9Zt4W y", "x [removed] y"},
        {"a cut tail across a line break", "Rp9Zt4Wv8Ka\nB3dE6gH", "[removed]\nB3dE6gH"},
        {"nine bytes stay", "Qx7Lm2Rp9", "Qx7Lm2Rp9"},
        {"a key body line", "..EfGhIjKlMnOp..", "..[removed].."},
        {"armour and dashes stay", "-----BEGIN KEY----- ----------", "-----BEGIN KEY----- ----------"},
        {"a short secret is not cut up", "shortshortshort", "[removed][removed][removed]"},
        {"nothing of it", "ls -la", "ls -la"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Redactor::redact(c.in, secrets), c.out);
    }
    // A mask never splits a UTF-8 sequence.
    EXPECT_EQ(Redactor::maskPieces("\u00e9Qx7Lm2Rp9Z\u00e9", std::vector<std::string>{"Qx7Lm2Rp9Z"}, "*"), "\u00e9*\u00e9");
    EXPECT_EQ(Redactor::maskPieces("a\u00e9bcdefghijk", std::vector<std::string>{"\u00e9bcdefghij"}, "*"), "a*k");
}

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
        repeat("://a:", 100'000),
        repeat("mysql -x ", 50'000),
        repeat("sshpass -x ", 50'000),
        repeat("AKIAIOSFODNN7EXAMPLE ", 20'000),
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
