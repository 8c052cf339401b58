// The identification line and the first key-exchange message, read as a hostile peer might
// send them.

#include "OstrelSessions/Ssh/SshGreeting.h"

#include <gtest/gtest.h>

namespace ostrel::sessions {
namespace {

using SshGreeting::Verdict;

Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

TEST(SshGreeting, FindsTheIdentificationWithinItsLimits)
{
    std::string manyLines;
    for (size_t i = 0; i <= SshGreeting::MaxLinesBefore; ++i)
        manyLines += "line\r\n";
    struct Case {
        const char* name;
        std::string received;
        Verdict verdict;
        size_t start;
    };
    const Case cases[] = {
        {"nothing yet", "", Verdict::NeedMore, 0},
        {"half a prefix", "SS", Verdict::NeedMore, 0},
        {"line not ended", "SSH-2.0-x", Verdict::NeedMore, 0},
        {"plain", "SSH-2.0-OpenSSH_9.2\r\n", Verdict::Found, 0},
        {"with the key exchange after it", std::string("SSH-2.0-x\r\n\0\0\0\x0c", 15), Verdict::Found, 0},
        {"bare line feed", "SSH-2.0-x\n", Verdict::Found, 0},
        {"version 1.99 also speaks 2", "SSH-1.99-x\r\n", Verdict::Found, 0},
        {"lines before it", "welcome\r\n\r\nSSH-2.0-x\r\n", Verdict::Found, 11},
        {"the most lines before it", manyLines.substr(6) + "SSH-2.0-x\r\n", Verdict::Found, manyLines.size() - 6},
        {"one line too many", manyLines + "SSH-2.0-x\r\n", Verdict::NotSsh, 0},
        {"a line past its limit", std::string(SshGreeting::MaxLineBytes + 1, 'a'), Verdict::NotSsh, 0},
        {"an identification past its limit", "SSH-2.0-" + std::string(SshGreeting::MaxLineBytes, 'a'), Verdict::NotSsh, 0},
        {"version 1 only", "SSH-1.5-old\r\n", Verdict::NotVersion2, 0},
        {"no version", "SSH-\r\n", Verdict::NotVersion2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SshGreeting::Scan scan = SshGreeting::scan(bytes(c.received));
        EXPECT_EQ(scan.verdict, c.verdict);
        EXPECT_EQ(scan.start, c.start);
    }
    // Short lines that together pass the byte limit.
    std::string wide;
    while (wide.size() <= SshGreeting::MaxBytesBefore)
        wide += std::string(1000, 'w') + "\r\n";
    EXPECT_EQ(SshGreeting::scan(bytes(wide)).verdict, Verdict::NotSsh);
}

// A packet as the server sends it before any key is agreed: length, padding length, payload
// (message 20, a cookie, name-lists), padding.
std::string kexInit(const std::string& hostKeyAlgorithms)
{
    std::string payload = "\x14" + std::string(16, 'c');
    for (const std::string& list : {std::string("curve25519-sha256"), hostKeyAlgorithms, std::string("aes128-ctr")}) {
        const auto n = static_cast<uint32_t>(list.size());
        payload += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        payload += list;
    }
    const size_t padding = 8 - (5 + payload.size()) % 8 + 4;
    const auto length = static_cast<uint32_t>(1 + payload.size() + padding);
    std::string packet = {char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(padding)};
    return packet + payload + std::string(padding, '\0');
}

TEST(SshGreeting, ReadsTheServersHostKeyAlgorithms)
{
    const std::string start = "banner\r\nSSH-2.0-x\r\n";
    const std::string rsaOnly = start + kexInit("rsa-sha2-512,rsa-sha2-256");
    EXPECT_EQ(SshGreeting::hostKeyAlgorithms(bytes(rsaOnly)),
              (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}));
    EXPECT_TRUE(SshGreeting::onlyRsaSha2(*SshGreeting::hostKeyAlgorithms(bytes(rsaOnly))));
    const auto mixed = SshGreeting::hostKeyAlgorithms(bytes(start + kexInit("rsa-sha2-512,ssh-ed25519")));
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(SshGreeting::onlyRsaSha2(*mixed));
    EXPECT_FALSE(SshGreeting::onlyRsaSha2({}));
    EXPECT_FALSE(SshGreeting::onlyRsaSha2({"ssh-rsa"}));

    // Cut anywhere, or with a length that lies, it gives nothing rather than reading past it.
    for (size_t cut = 0; cut < rsaOnly.size(); ++cut)
        EXPECT_FALSE(SshGreeting::hostKeyAlgorithms(bytes(rsaOnly.substr(0, cut)))) << cut;
    std::string lying = rsaOnly;
    lying[start.size() + 5 + 17 + 3] = '\x7f';     // the first name-list claims more than there is
    EXPECT_FALSE(SshGreeting::hostKeyAlgorithms(bytes(lying)));
    EXPECT_FALSE(SshGreeting::hostKeyAlgorithms(bytes(start + std::string("\xff\xff\xff\xff\x04", 5))));
}

} // namespace
} // namespace ostrel::sessions
