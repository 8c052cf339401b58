#include "OstrelSessions/Import/SshConfigParser.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

using namespace ostrel::sessions;
namespace ts = ostrel::testsupport;

namespace {

const ImportedClient* find(const std::vector<ImportedClient>& clients, const std::string& name)
{
    for (const auto& client : clients)
        if (client.name == name)
            return &client;
    return nullptr;
}

std::vector<std::string> names(const std::vector<ImportedClient>& clients)
{
    std::vector<std::string> out;
    for (const auto& client : clients)
        out.push_back(client.name);
    return out;
}

} // namespace

TEST(SshConfigParser, TokenizeTable)
{
    using W = std::vector<std::string>;
    struct Case { const char* line; W words; };
    const Case cases[] = {
        {"Host a b", {"Host", "a", "b"}},
        {"  Key=value", {"Key", "value"}},
        {"Key = value", {"Key", "value"}},
        {"Key =value", {"Key", "value"}},
        {"Key a=b", {"Key", "a=b"}},
        {"Key=a=b", {"Key", "a=b"}},
        {"=Key", {"Key"}},
        {"Key a b=c", {"Key", "a", "b=c"}},
        {"ab\"c d\"e", {"abc de"}},
        {"Key \"\"", {"Key", ""}},
        {"Key \"open", {"Key", "open"}},
        {"Key a # comment", {"Key", "a"}},
        {"Key a#b", {"Key", "a#b"}},
        {"Key \"a # b\"", {"Key", "a # b"}},
        {"# all comment", {}},
        {"Key\ta\r", {"Key", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SshConfigParser::tokenize(c.line), c.words);
    }
}

TEST(SshConfigParser, BlocksAndFirstValueWins)
{
    EXPECT_TRUE(SshConfigParser::parse("").empty());
    EXPECT_TRUE(SshConfigParser::parse("# only\n\n   \n# comments").empty());

    auto clients = SshConfigParser::parse("Host web db\n  HostName 10.0.0.5\n");
    ASSERT_EQ(names(clients), (std::vector<std::string>{"web", "db"}));
    EXPECT_EQ(clients[1].host, "10.0.0.5");
    EXPECT_EQ(clients[1].port, 22);
    EXPECT_EQ(clients[0].source, "ssh_config");

    clients = SshConfigParser::parse("Host *\n User admin\nHost app\n User deploy\n");
    EXPECT_EQ(find(clients, "app")->username, "admin");

    clients = SshConfigParser::parse("User top\nHost *.corp !bad.corp\nPort 2222\nHost x.corp\nHost bad.corp\nHost a?b\n");
    ASSERT_EQ(names(clients), (std::vector<std::string>{"x.corp", "bad.corp"}));
    EXPECT_EQ(find(clients, "x.corp")->port, 2222);
    EXPECT_EQ(find(clients, "bad.corp")->port, 22);
    EXPECT_EQ(find(clients, "bad.corp")->username, "top") << "settings before the first Host apply to all";

    clients = SshConfigParser::parse("Host a\nPort abc\nPort 2200\nServerAliveInterval 0\nServerAliveInterval 30\n");
    EXPECT_EQ(clients[0].port, 2200);
    EXPECT_FALSE(clients[0].keepAliveSeconds);
    clients = SshConfigParser::parse("Host a\nServerAliveInterval x\nServerAliveInterval 30\n");
    EXPECT_EQ(clients[0].keepAliveSeconds, 30);

    clients = SshConfigParser::parse("Host web\nHostName=%h-prod\nHost w2\nHostName %%h\n");
    EXPECT_EQ(clients[0].host, "web-prod");
    EXPECT_EQ(clients[1].host, "%w2");

    clients = SshConfigParser::parse("Host a,b a a\nHOSTNAME Mixed.Case\nhostname later\nInclude other_file\n");
    ASSERT_EQ(names(clients), (std::vector<std::string>{"a,b", "a"})) << "commas do not separate patterns";
    EXPECT_EQ(clients[0].host, "Mixed.Case");

    clients = SshConfigParser::parse("Host x\nMatch host x\nPort 7\nUser skipped\nMatch ALL\nUser all\nHost y\n");
    EXPECT_EQ(find(clients, "x")->port, 22);
    EXPECT_EQ(find(clients, "x")->username, "all");
    EXPECT_EQ(find(clients, "y")->username, "all");

    clients = SshConfigParser::parse("Host\nPort 5\nHost z\n");
    EXPECT_EQ(find(clients, "z")->port, 22) << "a Host line without patterns never applies";

    // Every newline kind the reader accepts cuts a line.
    clients = SshConfigParser::parse("Host a\rPort 1\r\nHost b\vPort 2\fHost c\u0085Port 3\u2028Host d\u2029Port 4");
    ASSERT_EQ(names(clients), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(clients[3].port, 4);
}

TEST(SshConfigParser, IdentityFilesForwardsAndWarnings)
{
    auto clients = SshConfigParser::parse(
        "Host web\nIdentityFile ~/.ssh/id_%n\nIdentityFile ~/.ssh/id_%n\nIdentityFile \"/keys/my key\"\n"
        "IdentityFile ~\nIdentityFile ~other/k\nIdentityFile %d/%r/%h/%%\nUser u\n",
        "/Users/p//");
    EXPECT_EQ(clients[0].identityFiles,
              (std::vector<std::string>{"/Users/p/.ssh/id_web", "/keys/my key", "/Users/p//", "~other/k", "/Users/p///u/web/%"}));
    EXPECT_EQ(SshConfigParser::expandPath("k_%r", "/h", "a", "h", std::nullopt), "k_%r");
    EXPECT_EQ(SshConfigParser::expandPath("~/x", "/", "a", "h", std::nullopt), "//x") << "home is never cut below one character";

    clients = SshConfigParser::parse(
        "Host t\nLocalForward 8080 localhost:80\nLocalForward nonsense\nDynamicForward 1080\nRemoteForward 2222 127.0.0.1:22\n"
        "ProxyCommand none\nProxyCommand nc %h %p\nProxyCommand other\nProxyJump admin@b:2222,c\nProxyJump ignored\n");
    const auto& t = clients[0];
    ASSERT_EQ(t.forwards.size(), 3u);
    EXPECT_EQ(t.forwards[0], PortForwardSpec::parse(PortForwardKind::Local, "8080 localhost:80"));
    EXPECT_EQ(t.forwards[1].kind, PortForwardKind::Dynamic);
    EXPECT_EQ(t.forwards[2].kind, PortForwardKind::Remote);
    EXPECT_EQ(t.warnings, (std::vector<std::string>{"Forward 'nonsense' could not be imported.",
                                                    "ProxyCommand is not supported and was not imported."}));
    EXPECT_EQ(t.proxyJump, (std::vector<ImportedJump>{{"b", 2222, "admin"}, {"c", std::nullopt, std::nullopt}}));
    EXPECT_TRUE(SshConfigParser::parse("Host n\nProxyJump none\n")[0].proxyJump.empty());

    // Every setting not carried over says so, once per client, in the file's spelling.
    clients = SshConfigParser::parse("Host d\nStrictHostKeyChecking no\nUserKnownHostsFile /dev/null\n"
                                     "RemoteCommand sh -c x\nLocalCommand touch /tmp/x\nPermitLocalCommand yes\n"
                                     "KnownHostsCommand /bin/k\nInclude other\nCompression yes\ncompression no\n");
    EXPECT_EQ(clients[0].warnings, (std::vector<std::string>{
        "StrictHostKeyChecking was not imported: Ostrel always checks the host key against the keys you trusted.",
        "UserKnownHostsFile was not imported: Ostrel keeps the host keys you trust in its vault.",
        "RemoteCommand was not imported: the client opens a shell and runs no command of its own.",
        "LocalCommand was not imported: nothing runs on this computer when the client connects.",
        "PermitLocalCommand was not imported: nothing runs on this computer when the client connects.",
        "KnownHostsCommand was not imported: nothing runs on this computer when the client connects.",
        "Include is not followed: the hosts in the files it names were not read.",
        "Compression is not supported and was not imported.",
    }));
}

// OpenSSH's own resolution of the same config is the reference for host, user, port and the
// identity files (ssh -G leaves their tokens unexpanded, so both sides expand them the same way).
TEST(SshConfigParser, AgreesWithSshDashG)
{
    ts::TempDir dir;
    const std::string config =
        "User first\n"
        "Host *.corp !bad.corp\n  Port 2222\n  IdentityFile ~/.ssh/corp\n"
        "Host web x.corp bad.corp db\n  HostName %h-prod\n  IdentityFile ~/.ssh/id_%n\n  IdentityFile ~/.ssh/id_%n\n"
        "  IdentityFile %d/k_%r\n  ProxyJump admin@bastion:2222\n"
        "Host web\n  User deploy\n  Port 9\n  HostName ignored\n"
        "Host db\n  Port = 5432\n  User=dbadmin\n  HostName 10.1.2.3\n"
        "Match all\n  Port 2200\n  IdentityFile ~/.ssh/last\n"
        "Host late\n  HostName late.example\n";
    const std::string path = (dir / "config").string();
    std::ofstream(path) << config;
    const std::string home = dir.path().string();
    const auto clients = SshConfigParser::parse(config, home);
    ASSERT_EQ(names(clients), (std::vector<std::string>{"web", "x.corp", "bad.corp", "db", "late"}));
    for (const auto& client : clients) {
        SCOPED_TRACE(client.name);
        const auto result = ts::runCommand("HOME=" + ts::shellQuote(home) + " ssh -G -F " + ts::shellQuote(path) + " "
                                           + ts::shellQuote(client.name) + " </dev/null");
        ASSERT_EQ(result.exitCode, 0);
        std::map<std::string, std::string> single;
        std::vector<std::string> identities;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "identityfile")
                identities.push_back(SshConfigParser::expandPath(value, home, client.name, client.host, client.username));
            else
                single.emplace(key, value);
        }
        EXPECT_EQ(client.host, single["hostname"]);
        EXPECT_EQ(std::to_string(client.port), single["port"]);
        EXPECT_EQ(client.username.value_or(""), single["user"]);
        EXPECT_EQ(client.identityFiles, identities);
    }
}

namespace {

std::string hosts(int count, const std::function<std::string(const std::string&)>& block)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += block(std::to_string(i));
    return text;
}

} // namespace

// Ten times the size a large fleet has, in the shapes that made every alias meet every pattern
// of the file: each is read within a few steps a byte of the file and a bounded number of bytes
// built a byte, where the reading used to grow with the square of the hosts.
TEST(SshConfigParser, EveryShapeIsReadInWorkInProportionToItsSize)
{
    constexpr int Hosts = 100000;
    struct Case {
        const char* shape;
        std::string text;
        size_t clients;
        const char* sample;
        std::optional<std::string> user;
        int64_t port;
    };
    const Case cases[] = {
        {"a literal and a wildcard a block", hosts(Hosts, [](const std::string& i) {
             return "Host h" + i + " *.d" + i + "\n  User u" + i + "\n";
         }), Hosts, "h77777", "u77777", 22},
        {"stars none of the aliases has", hosts(Hosts, [](const std::string& i) {
             return "Host h" + i + " *a*b*c*d*e*f*g*\n  User u" + i + "\n";
         }), Hosts, "h77777", "u77777", 22},
        {"one Host line of every alias", "Host" + hosts(Hosts, [](const std::string& i) { return " h" + i; })
             + "\n  User all\nHost h7*\n  Port 7\n", Hosts, "h77777", "all", 7},
        {"wildcards that each match one alias", hosts(Hosts, [](const std::string& i) {
             return "Host x.d" + i + "\n  Port 1\nHost *.d" + i + " !y.d" + i + "\n  User u" + i + "\n";
         }), Hosts, "x.d77777", "u77777", 1},
        {"plain blocks and catch-alls", hosts(Hosts, [](const std::string& i) {
             return "Host h" + i + "\n  HostName 10.0." + i + "\n";
         }) + "Host h1*9 !h19\n  Port 19\nHost *\n  User last\n  StrictHostKeyChecking no\n  Compression yes\n",
         Hosts, "h12349", "last", 19},
    };
    SshConfigParser::Limits proportional;
    proportional.fixedSteps = 1 << 16;
    proportional.stepsPerByte = 8;
    proportional.fixedBytes = 1 << 20;
    proportional.bytesPerByte = 160;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        std::vector<ImportedClient> clients;
        ASSERT_NO_THROW(clients = SshConfigParser::parse(c.text, std::string("/home/p"), {}, proportional));
        ASSERT_EQ(clients.size(), c.clients);
        const auto* sample = find(clients, c.sample);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->username, c.user);
        EXPECT_EQ(sample->port, c.port);
    }
}

// What a file may ask for is bounded by its size: every alias given every block, or every host
// given thousands of forwards, is refused with a sentence, after work of the same bound.
TEST(SshConfigParser, AFileThatAsksForMoreThanItsSizeIsRefused)
{
    const std::string shapes[] = {
        hosts(20000, [](const std::string& i) { return "Host h" + i + " *\n  User u" + i + "\n"; }),
        "Host *\n" + hosts(5000, [](const std::string& i) { return "  LocalForward " + i + " db:5432\n"; })
            + hosts(5000, [](const std::string& i) { return "Host h" + i + "\n"; }),
        "Host" + hosts(20000, [](const std::string& i) { return " h" + i; }) + "\n"
            + hosts(20000, [](const std::string& i) { return "  SetEnv" + i + " x\n"; }),
    };
    for (const auto& text : shapes) {
        SCOPED_TRACE(text.substr(0, 40));
        try {
            SshConfigParser::parse(text, std::string("/home/p"));
            ADD_FAILURE() << "read whole";
        } catch (const SshConfigTooCostly& refused) {
            EXPECT_STREQ(refused.what(), "Matching its hosts to its Host patterns takes far more work than a file of its "
                                         "size needs, so none of them was read.");
        }
    }
    // A pattern longer than any host name matches nothing and names no client.
    const std::string longName(SshConfigParser::MaxPatternBytes + 1, 'a');
    const auto clients = SshConfigParser::parse("Host " + longName + " b\n  Port 5\nHost " + longName.substr(1) + "\n");
    EXPECT_EQ(names(clients), (std::vector<std::string>{"b", longName.substr(1)}));
    EXPECT_EQ(clients[1].port, 22);
}

// A read that would take long ends as soon as it is cancelled, wherever it is.
TEST(SshConfigParser, ACancelEndsTheRead)
{
    const std::string text = hosts(40000, [](const std::string& i) { return "Host h" + i + " *\n  User u" + i + "\n"; });
    SshConfigParser::Limits unbounded{SIZE_MAX, 0, SIZE_MAX, 0};
    ostrel::platform::CancelSource cancel;
    std::atomic<bool> started{false};
    auto read = std::async(std::launch::async, [&] {
        started = true;
        return SshConfigParser::parse(text, std::string("/home/p"), cancel.token(), unbounded);
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the shape reads for long";
    cancel.cancel();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_THROW(read.get(), ostrel::CancelledError);
}

// One long alias against many distinct patterns of wildcards alone, each of which backtracks
// along the whole alias: the work of that one alias alone is far past the budget, so the budget
// and the cancel are kept while it is matched, not only between aliases.
TEST(SshConfigParser, OneAliasAgainstManyCostlyPatternsKeepsTheBudgetAndTheCancel)
{
    std::string text = "Host " + std::string(SshConfigParser::MaxPatternBytes, 'a') + "\n  Port 5\n";
    for (int before = 0; before < 40; ++before)
        for (int after = 300; after < 550; ++after)
            text += "Host " + std::string(size_t(before), '?') + "*" + std::string(size_t(after), '?') + "\n  User u\n";

    const auto inBackground = [&](const ostrel::platform::CancelToken& cancel, const SshConfigParser::Limits& limits) {
        return std::async(std::launch::async,
                          [&text, cancel, limits] { return SshConfigParser::parse(text, std::string("/home/p"), cancel, limits); });
    };
    ostrel::platform::CancelSource cancel;
    auto read = inBackground(cancel.token(), SshConfigParser::Limits{SIZE_MAX, 0, SIZE_MAX, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the shape reads for long";
    cancel.cancel();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_THROW(read.get(), ostrel::CancelledError);

    // With a small budget, the same file is refused once that budget is spent.
    auto refused = inBackground({}, SshConfigParser::Limits{1 << 20, 1, SIZE_MAX, 0});
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_THROW(refused.get(), SshConfigTooCostly);
}
