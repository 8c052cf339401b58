#include "OstrelSessions/Ssh/ExecResult.h"
#include "OstrelSessions/Ssh/HostKeyInfo.h"
#include "OstrelSessions/Ssh/LibSsh2.h"
#include "OstrelSessions/Ssh/SshErrors.h"
#include "OstrelSessions/Ssh/SshOptions.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::sessions;

TEST(SshOptions, DefaultsOfANewConnection)
{
    const SshOptions options("example.org", "zoe");
    EXPECT_EQ(options.host, "example.org");
    EXPECT_EQ(options.username, "zoe");
    EXPECT_EQ(options.port, 22);
    EXPECT_TRUE(options.auth.empty());
    EXPECT_FALSE(options.hostKeyVerifier);
    EXPECT_EQ(options.keepAliveSeconds, 30);
    EXPECT_EQ(options.connectTimeout, 15);
    EXPECT_EQ(options.promptTimeout, 180);
    EXPECT_EQ(options.operationTimeout, 30);
    EXPECT_FALSE(options.jumpHost);
    EXPECT_FALSE(options.proxy);
    EXPECT_EQ(options.terminalType, "xterm-256color");
    EXPECT_EQ(options.columns, 80);
    EXPECT_EQ(options.rows, 24);
}

TEST(SshOptions, JumpingSetsOrRemovesTheJumpHostOnACopy)
{
    SshOptions target("inner", "zoe");
    target.port = 2222;
    SshOptions bastion("bastion", "ops");
    bastion.port = 22022;

    const SshOptions jumped = target.jumping(bastion);
    ASSERT_TRUE(jumped.jumpHost);
    EXPECT_EQ(jumped.jumpHost->value().host, "bastion");
    EXPECT_EQ(jumped.jumpHost->value().port, 22022);
    EXPECT_EQ(jumped.port, 2222);
    EXPECT_FALSE(target.jumpHost);

    // A jump host may itself have one, and copies share the box.
    const SshOptions twice = target.jumping(jumped);
    EXPECT_EQ(twice.jumpHost->value().jumpHost->value().host, "bastion");
    const SshOptions copy = twice;
    EXPECT_EQ(&copy.jumpHost->value(), &twice.jumpHost->value());

    EXPECT_FALSE(jumped.jumping(std::nullopt).jumpHost);
}

TEST(SshOptions, ProxyTypeTextsAreExact)
{
    EXPECT_EQ(parseSshProxyType("socks5"), SshProxyType::Socks5);
    EXPECT_EQ(parseSshProxyType("socks4"), SshProxyType::Socks4);
    EXPECT_EQ(parseSshProxyType("http"), SshProxyType::Http);
    for (const char* text : {"SOCKS5", "https", "", "socks", " http"})
        EXPECT_FALSE(parseSshProxyType(text)) << text;
}

TEST(SshOptions, DescriptionsNeverShowSecrets)
{
    EXPECT_EQ(description(SshAuth{PasswordAuth{"hunter2"}}), "Password(***)");
    EXPECT_EQ(description(SshAuth{PasswordAuth{""}}), "Password(***)");
    EXPECT_EQ(description(SshAuth{AgentAuth{}}), "Agent");
    EXPECT_EQ(description(SshAuth{KeyboardInteractiveAuth{}}), "KeyboardInteractive");

    SshPrivateKey key{.keyText = "-----BEGIN...", .passphrase = "secret"};
    EXPECT_EQ(description(SshAuth{PrivateKeyAuth{key}}), "PrivateKey(inline)");
    key.keyPath = "";
    EXPECT_EQ(key.description(), "PrivateKey()");
    key.keyPath = "~/.ssh/id_ed25519";
    EXPECT_EQ(description(SshAuth{PrivateKeyAuth{key}}), "PrivateKey(~/.ssh/id_ed25519)");

    SshProxy proxy{SshProxyType::Socks5, "proxy.lan", 1080, "user", "pass"};
    EXPECT_EQ(proxy.description(), "Socks5 proxy proxy.lan:1080");
    proxy.type = SshProxyType::Http;
    EXPECT_EQ(proxy.description(), "Http proxy proxy.lan:1080");
}

TEST(SshOptions, ProxyEqualityTellsAbsentFromEmpty)
{
    const SshProxy plain{SshProxyType::Socks4, "h", 1};
    SshProxy withUser = plain;
    withUser.username = "";
    EXPECT_EQ(plain, (SshProxy{SshProxyType::Socks4, "h", 1}));
    EXPECT_NE(plain, withUser);
}

TEST(HostKeyFingerprint, KnownDigestsAndShapes)
{
    // SHA-256 and MD5 of the empty input (FIPS 180-4, RFC 1321 test suites).
    EXPECT_EQ(HostKeyFingerprint::sha256({}), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    EXPECT_EQ(HostKeyFingerprint::md5({}), "d4:1d:8c:d9:8f:00:b2:04:e9:80:09:98:ec:f8:42:7e");
    for (const std::string& input :
         std::vector<std::string>{"", "a", "ssh-ed25519 blob", std::string(1000, 'x')}) {
        SCOPED_TRACE(input.size());
        const std::string sha = HostKeyFingerprint::sha256(asBytes(input));
        EXPECT_EQ(sha.size(), 43u);
        EXPECT_NE(sha.back(), '=');
        const std::string display = HostKeyFingerprint::sha256Display(asBytes(input));
        EXPECT_EQ(display, "SHA256:" + sha);
        EXPECT_EQ(display.size(), 50u);
        const std::string md5 = HostKeyFingerprint::md5(asBytes(input));
        EXPECT_EQ(md5.size(), 47u);
        EXPECT_EQ(md5.find_first_of("ABCDEF"), std::string::npos);
    }
    const HostKeyInfo info{"h", 22, "ssh-ed25519", HostKeyFingerprint::sha256({}), {}};
    EXPECT_EQ(info.displayFingerprint(), HostKeyFingerprint::sha256Display({}));
}

TEST(ExecResult, SucceedsOnlyWithExitZeroInTime)
{
    struct Case { std::optional<int64_t> exit; bool timedOut; bool succeeded; };
    const Case cases[] = {
        {0, false, true}, {0, true, false}, {std::nullopt, false, false}, {1, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ((ExecResult{c.exit, "", "", c.timedOut}.succeeded()), c.succeeded);
}

TEST(SshErrors, CarryTheirSentenceAndKind)
{
    const SshConnectError error(SshFailureKind::KeyFile, "The key is damaged.");
    EXPECT_STREQ(error.what(), "The key is damaged.");
    EXPECT_EQ(error.kind(), SshFailureKind::KeyFile);
    EXPECT_EQ(SshError("Channel closed.").message(), "Channel closed.");
    EXPECT_TRUE(libssh2Ready());
    EXPECT_TRUE(libssh2Ready());
}
