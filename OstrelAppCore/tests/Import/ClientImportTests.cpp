#include "OstrelAppCore/Import/ClientImport.h"

#include "OstrelAppCore/tests/WorkspaceFixture.h"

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
    EXPECT_EQ(draft.options.tunnels[0], (data::TunnelSpec{"local", "127.0.0.1", 8080, "localhost", 80, true}));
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
    const data::Guid other = data::Guid::random();
    struct Case { ImportedJump hop; bool linked; };
    const Case cases[] = {
        {{"gate"}, true}, {{"GATE.example"}, true}, {{"gate", 22}, true}, {{"gate", 2222}, false},
        {{"gate", std::nullopt, "ops"}, true}, {{"gate", std::nullopt, "OPS"}, false}, {{"nope"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hop.host);
        EXPECT_EQ(ClientImport::resolveJump(c.hop, {}, rows, other).has_value(), c.linked);
    }
    EXPECT_FALSE(ClientImport::resolveJump({"gate"}, {}, rows, saved.id)) << "never its own jump host";
    data::ClientRow telnet = saved;
    telnet.protocol = "telnet";
    EXPECT_FALSE(ClientImport::resolveJump({"gate"}, {}, {telnet}, other));
    data::ClientRow noUser = saved;
    noUser.username = "";
    EXPECT_TRUE(ClientImport::resolveJump({"gate", std::nullopt, "x"}, {}, {noUser}, other));
}
