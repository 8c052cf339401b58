#include "OstrelSessions/Import/KnownHostsParser.h"

#include "OstrelPlatform/Crypto.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::sessions;
namespace ts = ostrel::testsupport;

namespace {

const std::string Key = platform::Crypto::base64(toBytes("a public key blob"));

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '#')
            out.push_back(line);
    return out;
}

} // namespace

TEST(KnownHostsParser, LinesTable)
{
    EXPECT_TRUE(KnownHostsParser::parse("").empty());
    EXPECT_TRUE(KnownHostsParser::parse("# c\n   \n\t\n  # indented").empty());

    struct Case { std::string line; bool readable; };
    const Case cases[] = {
        {"host1 ssh-ed25519", false},
        {"host1 ssh-ed25519 not*base64", false},
        {"host1 ssh-ed25519 " + Key.substr(0, Key.size() - 1), false},
        {"|1|c2FsdA==|aGFzaA== ssh-ed25519 " + Key, true},
        {"|1|c2FsdA==|aGFzaA==|x ssh-ed25519 " + Key, false},
        {"|1|c2FsdA== ssh-ed25519 " + Key, false},
        {"|1|c2Fsd!==|aGFzaA== ssh-ed25519 " + Key, false},
        {"@revoked host ssh-ed25519", false},
        {"@revoked host ssh-ed25519 " + Key, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(KnownHostsParser::parseLine(c.line).has_value(), c.readable);
    }

    const auto entries = KnownHostsParser::parse(
        "host1,10.0.0.1 ssh-ed25519 " + Key + "\r\n"
        "[host1]:2222\tssh-rsa  " + Key + "   admin@laptop   and\tmore\n"
        "@cert-authority *.corp ssh-ed25519 " + Key + "\v"
        "*.corp,!db.corp,, ssh-ed25519 " + Key + "\u2028");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].hostPatterns, (std::vector<std::string>{"host1", "10.0.0.1"}));
    EXPECT_FALSE(entries[0].comment);
    EXPECT_EQ(entries[0].keyBytes, toBytes("a public key blob"));
    EXPECT_EQ(entries[1].comment, "admin@laptop and more");
    EXPECT_EQ(entries[1].keyType, "ssh-rsa");
    EXPECT_EQ(entries[2].marker, "@cert-authority");
    EXPECT_EQ(entries[2].hostPatterns, std::vector<std::string>{"*.corp"});

    struct Match { size_t entry; const char* host; int64_t port; bool matches; };
    const Match matches[] = {
        {0, "host1", 22, true}, {0, "10.0.0.1", 22, true}, {0, "host1", 2222, false},
        {1, "host1", 2222, true}, {1, "HOST1", 2222, true}, {1, "host1", 22, false},
        {3, "web.corp", 22, true}, {3, "db.corp", 22, false}, {3, "DB.corp", 22, false},
    };
    for (const auto& m : matches) {
        SCOPED_TRACE(std::string(m.host) + ":" + std::to_string(m.port));
        EXPECT_EQ(entries[m.entry].matches(m.host, m.port), m.matches);
    }
    KnownHostEntry none;
    EXPECT_FALSE(none.matches("x", 22));
    none.hashSalt = Bytes{1};
    EXPECT_FALSE(none.matches("x", 22)) << "a salt without a hash matches nothing";

    EXPECT_EQ(KnownHostsParser::formatLine("h", 22, "ssh-ed25519", toBytes("ab")), "h ssh-ed25519 YWI=");
    EXPECT_EQ(KnownHostsParser::formatLine("h", 2222, "ssh-ed25519", toBytes("ab")), "[h]:2222 ssh-ed25519 YWI=");
    EXPECT_EQ(KnownHostsParser::parseLine(KnownHostsParser::formatLine("h", 2222, "k", toBytes("ab")))->hostPatterns,
              std::vector<std::string>{"[h]:2222"});
}

// Keys from the real server, hashed and looked up by OpenSSH's own tools.
TEST(KnownHostsParser, AgreesWithOpenSshTools)
{
    auto& sshd = ts::Sshd::shared();
    ts::TempDir dir;
    const std::string port = std::to_string(sshd.port());
    const auto scan = ts::runCommand("ssh-keyscan -p " + port + " 127.0.0.1 2>/dev/null");
    ASSERT_EQ(scan.exitCode, 0);
    const auto scanned = lines(scan.output);
    ASSERT_GE(scanned.size(), 3u);
    // The same keys under a plain name on port 22 and under the bracketed form.
    std::string plain;
    for (const auto& line : scanned) {
        const auto entry = KnownHostsParser::parseLine(line);
        ASSERT_TRUE(entry) << line;
        plain += KnownHostsParser::formatLine("host1", 22, entry->keyType, entry->keyBytes) + "\n";
        plain += line + "\n";
    }
    const std::string path = (dir / "known_hosts").string();
    std::ofstream(path) << plain;

    // Fingerprints as ssh-keygen -lf prints them.
    const auto listed = ts::runCommand("ssh-keygen -lf " + ts::shellQuote(path));
    ASSERT_EQ(listed.exitCode, 0);
    const auto plainEntries = KnownHostsParser::parse(plain);
    const auto fingerprints = lines(listed.output);
    ASSERT_EQ(fingerprints.size(), plainEntries.size());
    for (size_t i = 0; i < plainEntries.size(); ++i)
        EXPECT_NE(fingerprints[i].find("SHA256:" + plainEntries[i].fingerprintSha256() + " "), std::string::npos)
            << fingerprints[i];
    for (const auto& entry : plainEntries)
        EXPECT_EQ(entry.fingerprintSha256().size(), 43u);

    ASSERT_EQ(ts::runCommand("ssh-keygen -H -f " + ts::shellQuote(path) + " >/dev/null 2>&1").exitCode, 0);
    std::ifstream in(path);
    const std::string hashedText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto hashed = KnownHostsParser::parse(hashedText);
    ASSERT_EQ(hashed.size(), plainEntries.size());
    for (size_t i = 0; i < hashed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(hashed[i].isHashed());
        EXPECT_TRUE(hashed[i].hostPatterns.empty());
        EXPECT_EQ(hashed[i].keyBytes, plainEntries[i].keyBytes);
        const bool portLine = i % 2 == 1;
        EXPECT_EQ(hashed[i].matches("host1", 22), !portLine);
        EXPECT_EQ(hashed[i].matches("127.0.0.1", sshd.port()), portLine);
        EXPECT_FALSE(hashed[i].matches("host2", 22));
        EXPECT_FALSE(hashed[i].matches("127.0.0.1", 22));
    }
    // ssh-keygen -F finds exactly the lines our matcher picks.
    for (const auto& [host, hostPort] : {std::pair<std::string, int64_t>{"host1", 22}, {"127.0.0.1", sshd.port()}}) {
        const std::string name = KnownHostsParser::lookupName(host, hostPort);
        const auto found = ts::runCommand("ssh-keygen -F " + ts::shellQuote(name) + " -f " + ts::shellQuote(path));
        size_t ours = 0;
        for (const auto& entry : hashed)
            ours += entry.matches(host, hostPort) ? 1 : 0;
        EXPECT_EQ(lines(found.output).size(), ours) << name;
        EXPECT_GT(ours, 0u);
    }
}
