#include "OstrelAppCore/Import/ClientImport.h"

#include "OstrelAppCore/tests/WorkspaceFixture.h"
#include "OstrelSessions/Import/PuttyImporter.h"
#include "OstrelSessions/Import/SshConfigParser.h"

#include "testsupport/Command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::core;
using sessions::ImportedClient;
using sessions::ImportedJump;
using sessions::ImportedProtocol;
namespace ts = ostrel::testsupport;

namespace {

ImportedClient ssh(std::string name, std::string host, int64_t port = 22)
{
    ImportedClient client(std::move(name), "ssh_config");
    client.host = std::move(host);
    client.port = port;
    return client;
}

ImportSources sourcesIn(const ts::TempDir& dir)
{
    return {(dir / "config").string(), (dir / "known_hosts").string(), (dir / "putty").string(), dir.path().string()};
}

// Reads from a table instead of the disk; a path not in it reads as nothing.
ImportReadFile files(std::map<std::string, std::string> table)
{
    return [table = std::move(table)](const std::string& path) -> std::optional<std::string> {
        const auto found = table.find(path);
        return found == table.end() ? std::nullopt : std::optional(found->second);
    };
}

std::string keygen(const ts::TempDir& dir, const std::string& name)
{
    const std::string path = (dir / name).string();
    EXPECT_EQ(ts::runCommand("ssh-keygen -q -t ed25519 -N '' -f " + ts::shellQuote(path)).exitCode, 0);
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(ClientImport, FindsPuttySessionsThenConfigHosts)
{
    ts::TempDir dir;
    const ImportSources sources = sourcesIn(dir);
    auto found = ClientImport::find(sources);
    EXPECT_TRUE(found.found.empty());
    EXPECT_TRUE(found.notes.empty());

    std::filesystem::create_directory(dir / "putty");
    std::ofstream(dir / "putty" / "sw") << "HostName=switch\nProtocol=telnet\n";
    std::ofstream(dir / "config") << "Host web\n  IdentityFile ~/k\n";
    found = ClientImport::find(sources);
    ASSERT_EQ(found.found.size(), 2u);
    EXPECT_EQ(found.found[0].source, "putty");
    EXPECT_EQ(found.found[1].identityFiles, std::vector<std::string>{dir.path().string() + "/k"});

    // A config that is not a regular file (a folder, a FIFO) gives the one note; PuTTY still counts.
    std::filesystem::remove(dir / "config");
    ::mkfifo((dir / "config").c_str(), 0600);
    found = ClientImport::find(sources);
    ASSERT_EQ(found.notes.size(), 1u);
    EXPECT_TRUE(found.notes[0].starts_with("~/.ssh/config couldn't be read: ")) << found.notes[0];
    EXPECT_EQ(found.found.size(), 1u);

    // A config shaped to ask far more work than its size needs is the one note, with no rows.
    std::filesystem::remove(dir / "config");
    {
        std::ofstream config(dir / "config");
        for (int i = 0; i < 20000; ++i)
            config << "Host h" << i << " *\n  User u" << i << "\n";
    }
    found = ClientImport::find(sources);
    EXPECT_EQ(found.notes, std::vector<std::string>{"~/.ssh/config couldn't be read: Matching its hosts to its Host "
                                                    "patterns takes far more work than a file of its size needs, so "
                                                    "none of them was read."});
    EXPECT_EQ(found.found.size(), 1u);
    platform::CancelSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(ClientImport::find(sources, cancelled.token()), CancelledError);
}

TEST(ClientImport, CandidatesAndLabels)
{
    ImportedClient web = ssh("Web", "web.example", 2222);
    web.username = "deploy";
    ImportedClient odd = ssh("odd", "x");
    odd.protocol = ImportedProtocol::Unsupported;
    ImportedClient bare = ssh("bare", "h", 0);
    ImportedClient line("line", "putty");
    line.protocol = ImportedProtocol::Serial;
    line.serial = sessions::SerialOptions{"/dev/ttyUSB0", 115200};
    const auto rows = ClientImport::candidates({web, odd, bare, line}, {"web"}, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 10);
    EXPECT_EQ(rows[1].id, 11);
    EXPECT_EQ(rows[0].whereText, "deploy@web.example:2222");
    EXPECT_TRUE(rows[0].alreadySaved);
    EXPECT_EQ(rows[0].label(), "Web    deploy@web.example:2222    (ssh_config)   already saved");
    EXPECT_EQ(rows[1].whereText, "h");
    EXPECT_FALSE(rows[1].alreadySaved);
    EXPECT_EQ(rows[2].whereText, "/dev/ttyUSB0 at 115200");
}

TEST(ClientImport, Drafts)
{
    ts::TempDir dir;
    const std::string privateKey = keygen(dir, "id");
    std::ifstream pubIn((dir / "id.pub").string());
    const std::string publicKey((std::istreambuf_iterator<char>(pubIn)), std::istreambuf_iterator<char>());
    ASSERT_EQ(ts::runCommand("puttygen " + ts::shellQuote((dir / "id").string()) + " -O private -o "
                             + ts::shellQuote((dir / "id.ppk").string()) + " 2>&1").exitCode, 0);
    std::ifstream ppkIn((dir / "id.ppk").string());
    const std::string ppk((std::istreambuf_iterator<char>(ppkIn)), std::istreambuf_iterator<char>());
    const auto read = files({{"pub", publicKey}, {"key", privateKey}, {"ppk", ppk},
                             {"fake", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n"}, {"shadow", "root:x:0:0\n"}});

    struct Case { std::vector<std::string> files; std::optional<std::string> key; std::string auth; };
    const Case cases[] = {
        {{}, std::nullopt, "ask"},
        {{"missing", "key"}, privateKey, "key"},
        {{"pub", "key"}, std::nullopt, "ask"},
        {{"ppk"}, ppk, "key"},
        {{"fake", "key"}, std::nullopt, "ask"},
        {{"shadow"}, std::nullopt, "ask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.empty() ? "none" : c.files.front());
        ImportedClient client = ssh("a", "h");
        client.identityFiles = c.files;
        const ClientDraft draft = ClientImport::draft(client, read);
        EXPECT_EQ(draft.options.auth, c.auth);
        EXPECT_EQ(draft.newSecret ? draft.newSecret->privateKey : std::nullopt, c.key);
    }

    ImportedClient proxied = ssh("p", "h", 0);
    proxied.username = "me";
    proxied.keepAliveSeconds = 15;
    proxied.proxy = sessions::ImportedProxy{"socks5", "proxy", 0, "pu"};
    proxied.forwards = {sessions::PortForwardSpec::parse(sessions::PortForwardKind::Local, "8080 localhost:80")};
    auto draft = ClientImport::draft(proxied, read);
    EXPECT_EQ(draft.port, 22);
    EXPECT_EQ(draft.username, "me");
    EXPECT_EQ(draft.options.keepalive, 15);
    EXPECT_EQ(draft.options.proxyType, "socks5");
    EXPECT_EQ(draft.options.proxyPort, 1080);
    EXPECT_EQ(draft.options.proxyUser, "pu");
    ASSERT_EQ(draft.options.tunnels.size(), 1u);
    EXPECT_EQ(draft.options.tunnels[0], (data::TunnelSpec{"local", "127.0.0.1", 8080, "localhost", 80, false}));
    EXPECT_FALSE(draft.id);
    EXPECT_FALSE(draft.aiAllowed);

    proxied.proxy->kind = "command";
    EXPECT_EQ(ClientImport::draft(proxied, read).options.proxyType, "none");

    struct Protocol { ImportedProtocol protocol; std::string name; std::optional<int64_t> port; };
    for (const auto& p : {Protocol{ImportedProtocol::Raw, "raw", 0}, Protocol{ImportedProtocol::Telnet, "telnet", 23},
                          Protocol{ImportedProtocol::Unsupported, "ssh", 22}, Protocol{ImportedProtocol::Serial, "serial", std::nullopt}}) {
        SCOPED_TRACE(p.name);
        ImportedClient client = ssh("c", "h", 0);
        client.username = "u";
        client.protocol = p.protocol;
        if (p.protocol == ImportedProtocol::Serial)
            client.serial = sessions::SerialOptions{"/dev/ttyS0", 19200};
        draft = ClientImport::draft(client, read);
        EXPECT_EQ(draft.protocolName, p.name);
        EXPECT_EQ(draft.port, p.port);
        EXPECT_EQ(draft.username.has_value(), p.name == "ssh");
    }
    EXPECT_FALSE(draft.host);
    EXPECT_EQ(draft.options.serialPort, "/dev/ttyS0");
    EXPECT_EQ(draft.options.baud, 19200);
}

// Forwards from a file someone handed over: saved switched off and on loopback unless the
// person ticked that one forward, and then shown with who can reach it.
TEST(ClientImport, ForwardsStayOnLoopbackAndOffUntilChosenOneByOne)
{
    const auto fromConfig = sessions::SshConfigParser::parse("Host lab\n  DynamicForward *:1080\n"
                                                            "  LocalForward 0.0.0.0:4445 fileserver:445\n"
                                                            "  RemoteForward 0.0.0.0:2222 localhost:22\n"
                                                            "  LocalForward 15432 db:5432\n",
                                                            "/home/p");
    ASSERT_EQ(fromConfig.size(), 1u);
    std::vector<std::string> warnings;
    ImportedClient fromPutty = ssh("pc", "pc.example");
    fromPutty.forwards = sessions::PuttyImporter::parsePortForwardings("D*:1081,L0.0.0.0:3389=dc:3389", warnings);
    ASSERT_TRUE(warnings.empty());

    struct Row { std::string text; std::optional<std::string> reach; };
    const std::vector<Row> configRows = {
        {"dynamic forward (SOCKS) 0.0.0.0:1080",
         "It listens on every network interface of this computer: anyone who can reach this computer over the "
         "network can use it, with no password, as a proxy into the server's network through your SSH login."},
        {"local forward 0.0.0.0:4445 to fileserver:445",
         "It listens on every network interface of this computer: anyone who can reach this computer over the "
         "network can use it to reach fileserver:445 through your SSH login."},
        {"remote forward 0.0.0.0:2222 to localhost:22",
         "It listens on every network interface of the server: anyone who can reach the server can use it to reach "
         "localhost:22 through this computer."},
        {"local forward 127.0.0.1:15432 to db:5432", std::nullopt},
    };
    const auto& forwards = fromConfig[0].forwards;
    ASSERT_EQ(forwards.size(), configRows.size());
    for (size_t index = 0; index < forwards.size(); ++index) {
        EXPECT_EQ(ClientImport::forwardText(forwards[index]), configRows[index].text);
        EXPECT_EQ(ClientImport::whoCanReach(forwards[index]), configRows[index].reach);
    }

    const auto read = files({});
    for (const auto& client : {fromConfig[0], fromPutty}) {
        SCOPED_TRACE(client.name);
        const auto draft = ClientImport::draft(client, read);
        ASSERT_EQ(draft.options.tunnels.size(), client.forwards.size());
        for (const auto& tunnel : draft.options.tunnels) {
            EXPECT_EQ(tunnel.bindHost, "127.0.0.1");
            EXPECT_FALSE(tunnel.autoStart);
        }
    }
    // Ticking the second forward alone keeps its address and starts it; the rest stay put.
    const auto chosen = ClientImport::draft(fromConfig[0], read, {false, true});
    EXPECT_EQ(chosen.options.tunnels[1], (data::TunnelSpec{"local", "0.0.0.0", 4445, "fileserver", 445, true}));
    EXPECT_EQ(chosen.options.tunnels[0], (data::TunnelSpec{"dynamic", "127.0.0.1", 1080, std::nullopt, 0, false}));
    EXPECT_FALSE(chosen.options.tunnels[2].autoStart);
    EXPECT_EQ(ClientImport::forwardText(fromPutty.forwards[0]), "dynamic forward (SOCKS) 0.0.0.0:1081");

    core::testing::VaultHome home;
    ClientImport::run(std::vector<ImportChoice>{{fromPutty, {true}}}, *home.ws, read);
    const auto saved = home.flushedAndReopened()->clients;
    ASSERT_EQ(saved.size(), 1u);
    const auto tunnels = saved[0].settings().tunnels;
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_EQ(tunnels[0], (data::TunnelSpec{"dynamic", "0.0.0.0", 1081, std::nullopt, 0, true}));
    EXPECT_EQ(tunnels[1], (data::TunnelSpec{"local", "127.0.0.1", 3389, "dc", 3389, false}));
}

// Names, hosts and users from a file someone handed over, checked as texts from others are.
TEST(ClientImport, NamesHostsAndUsersFromAFileAreChecked)
{
    const std::string hostRefused = "Its host holds control characters or invisible marks that change how text is shown.";
    const std::string userRefused = "Its user name holds control characters or invisible marks that change how text is shown.";
    const std::string shellHost = "Its host holds spaces or shell characters, which no host has.";
    struct Case {
        std::string name, host;
        std::optional<std::string> user;
        std::string savedName;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"prod\u202Egnp.exe", "10.0.0.1", std::nullopt, "prod\uFFFDgnp.exe", std::nullopt},
        {"a\u200Bb", "h", std::nullopt, "a\uFFFDb", std::nullopt},
        {"ok\x1b[2Jbank", "h", std::nullopt, "", "Its name holds control characters."},
        {"n", "ba\u200Bnk.example", std::nullopt, "", hostRefused},
        {"n", "bank.example\u202E", std::nullopt, "", hostRefused},
        {"n", "h\x1b[2J", std::nullopt, "", hostRefused},
        {"n", "h", "ro\u200Bot", "", userRefused},
        {"n", "h", "ro\u034Fot", "", userRefused},
        {"n", "ex\u3164ample.com", std::nullopt, "", hostRefused},
        {"n", "example.com\U000E0041", std::nullopt, "", hostRefused},
        {"tag\U000E0041\U000E0042name", "h", std::nullopt, "tag\uFFFD\uFFFDname", std::nullopt},
        {"a\u2060b\uFEFFc", "h", std::nullopt, "a\uFFFDb\uFFFDc", std::nullopt},
        {"\U0001F469\u200D\U0001F4BB box", "h", std::nullopt, "\U0001F469\u200D\U0001F4BB box", std::nullopt},
        {"n", "-oProxyCommand=touch", std::nullopt, "",
         "Its host begins with \"-\", which a program it is passed to would read as an option."},
        {"n", "h", "-oProxyCommand=x", "",
         "Its user name begins with \"-\", which a program it is passed to would read as an option."},
        {"n", "h;reboot", std::nullopt, "", shellHost},
        {"n", "h $(id)", std::nullopt, "", shellHost},
        // What a user name may hold and a host may not: a host with them would be read as a
        // user, a path or an option's value by the programs it is passed to.
        {"n", "admin@web", std::nullopt, "", shellHost},
        {"n", "web/x", std::nullopt, "", shellHost},
        {"n", "a=b", std::nullopt, "", shellHost},
        {"n", "a+b", std::nullopt, "", shellHost},
        {"n", "h", "me`id`", "", "Its user name holds spaces or shell characters, which no user name has."},
        {"n", "fe80::1%eth0", "first.last@corp", "n", std::nullopt},
        {"n", "bücher.example", "ops-1", "n", std::nullopt},
    };
    core::testing::VaultHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.host);
        ImportedClient client = ssh(c.name, c.host);
        client.username = c.user;
        const auto rows = ClientImport::candidates({client}, {}, 0);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].refusal, c.refusal);
        const auto outcome = ClientImport::run({client}, *home.ws, files({}));
        EXPECT_EQ(outcome.failed, c.refusal ? 1 : 0);
        if (c.refusal) {
            ASSERT_EQ(outcome.notes.size(), 1u);
            EXPECT_NE(outcome.notes[0].find(*c.refusal), std::string::npos);
            EXPECT_EQ(outcome.notes[0].find('\x1b'), std::string::npos) << "the note shows no control character";
        } else {
            EXPECT_EQ(rows[0].client.name, c.savedName);
            EXPECT_EQ(home.ws->clients().back().name, c.savedName);
        }
    }
}

TEST(ClientImport, RunSavesThenLinksJumpHosts)
{
    core::testing::VaultHome home;
    Workspace& ws = *home.ws;
    ClientImport::run({ssh("old-gate", "gate.example", 2200), ssh("other", "elsewhere")}, ws, files({}));

    ImportedClient bastion = ssh("b", "bastion.example");
    ImportedClient app = ssh("app", "10.0.0.2");
    app.proxyJump = {ImportedJump{"a"}, ImportedJump{"B"}};                          // last hop: imported now
    ImportedClient viaSaved = ssh("db", "10.0.0.3");
    viaSaved.proxyJump = {ImportedJump{"gate.example", 2200, "ops"}};                  // saved, by host
    ImportedClient wrongPort = ssh("cache", "10.0.0.4");
    wrongPort.proxyJump = {ImportedJump{"gate.example", 22}};
    ImportedClient self = ssh("loop", "10.0.0.5");
    self.proxyJump = {ImportedJump{"loop"}};
    ImportedClient telnet("sw", "putty");
    telnet.protocol = ImportedProtocol::Telnet;
    telnet.host = "switch";
    telnet.proxyJump = {ImportedJump{"b"}};

    const auto outcome = ClientImport::run({bastion, app, viaSaved, wrongPort, self, telnet}, ws, files({}));
    EXPECT_EQ(outcome.imported, 6);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(outcome.notes, (std::vector<std::string>{
        "app goes through 2 jump hosts. It is linked to the last one (b); check that b has its own jump host set.",
        "cache connects through gate.example:22, which isn't a saved client. Add it, then choose it as the jump host under Advanced.",
        "loop connects through loop, which isn't a saved client. Add it, then choose it as the jump host under Advanced.",
    }));

    std::map<std::string, data::ClientRow> byName;
    const auto reopened = home.flushedAndReopened();
    for (const auto& row : reopened->clients)
        byName[row.name] = row;
    EXPECT_EQ(byName["app"].settings().jumpClientId, byName["b"].id);
    EXPECT_EQ(byName["db"].settings().jumpClientId, byName["old-gate"].id);
    EXPECT_FALSE(byName["cache"].settings().jumpClientId);
    EXPECT_FALSE(byName["loop"].settings().jumpClientId);
    EXPECT_FALSE(byName["sw"].settings().jumpClientId) << "only ssh clients get a jump host";
    EXPECT_EQ(byName["app"].settings().auth, "ask");

    // Without a vault every save fails and is counted, nothing is thrown.
    core::testing::VaultHome empty(std::nullopt, "owner", false);
    const auto failed = ClientImport::run({bastion, app}, *empty.ws, files({}));
    EXPECT_EQ(failed, (ImportOutcome{0, 2, {}}));
}

TEST(ClientImport, ResolveJumpRules)
{
    data::ClientRow saved;
    saved.id = data::Guid::random();
    saved.name = "Gate";
    saved.protocol = "ssh";
    saved.host = "gate.example";
    saved.username = "ops";
    const std::vector<data::ClientRow> rows{saved};
    const std::vector<std::pair<ImportedClient, data::ClientRow>> none;
    const ClientImport::JumpTargets jumps(none, rows);
    const data::Guid other = data::Guid::random();
    struct Case { ImportedJump hop; bool linked; };
    const Case cases[] = {
        {{"gate"}, true}, {{"GATE.example"}, true}, {{"gate", 22}, true}, {{"gate", 2222}, false},
        {{"gate", std::nullopt, "ops"}, true}, {{"gate", std::nullopt, "OPS"}, false}, {{"nope"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hop.host);
        EXPECT_EQ(jumps.find(c.hop, other) != nullptr, c.linked);
    }
    EXPECT_FALSE(jumps.find({"gate"}, saved.id)) << "never its own jump host";
    data::ClientRow telnet = saved;
    telnet.protocol = "telnet";
    const std::vector<data::ClientRow> telnets{telnet};
    EXPECT_FALSE(ClientImport::JumpTargets(none, telnets).find({"gate"}, other));
    data::ClientRow noUser = saved;
    noUser.username = "";
    const std::vector<data::ClientRow> noUsers{noUser};
    EXPECT_TRUE(ClientImport::JumpTargets(none, noUsers).find({"gate", std::nullopt, "x"}, other));
}
