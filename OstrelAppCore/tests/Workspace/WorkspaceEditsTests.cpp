#include "WorkspaceFixture.h"

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;
using transfer::HostEntry;

namespace {

std::string secretText(const vault::VaultData& data, const std::optional<Guid>& credentialId)
{
    if (!credentialId)
        return "<no credential id>";
    const auto found = data.secrets.find(*credentialId);
    return found == data.secrets.end() ? "<no entry>" : found->second;
}

data::ClientRow clientRow(std::string name, std::string protocol, data::ClientOptions options = {})
{
    data::ClientRow row;
    row.id = Guid::random();
    row.name = std::move(name);
    row.protocol = std::move(protocol);
    row.options = options.json();
    return row;
}

} // namespace

TEST(SecretRecords, JsonFormsAndTolerantReading)
{
    EXPECT_EQ(ClientSecret{}.json().text(), "{}");
    EXPECT_TRUE(ClientSecret{}.isEmpty());
    EXPECT_FALSE(ClientSecret{.passphrase = ""}.isEmpty());
    const ClientSecret full{"pw", "KEY", "phrase", "proxy"};
    EXPECT_EQ(full.json().text(),
              "{\"password\":\"pw\",\"private_key\":\"KEY\",\"passphrase\":\"phrase\",\"proxy_password\":\"proxy\"}");
    EXPECT_EQ(ClientSecret::fromJson(full.json()), full);
    EXPECT_EQ(ClientSecret::fromJson(JSONValue::parse("[1]")), ClientSecret{});
    EXPECT_EQ(ClientSecret::fromJson(JSONValue::parse("{\"password\":5,\"passphrase\":\"p\"}")),
              ClientSecret{.passphrase = "p"});

    const AccountSecret twice{std::nullopt, "t", std::vector<EnvPair>{{"A", "1"}, {"B", "2"}, {"A", "3"}}};
    EXPECT_EQ(twice.json().text(), "{\"token\":\"t\",\"env\":{\"A\":\"3\",\"B\":\"2\"}}");
    EXPECT_EQ(AccountSecret::fromJson(twice.json()).env, (std::vector<EnvPair>{{"A", "3"}, {"B", "2"}}));
    const AccountSecret empty{std::nullopt, std::nullopt, std::vector<EnvPair>{}};
    EXPECT_EQ(empty.json().text(), "{\"env\":{}}");
    EXPECT_EQ(AccountSecret::fromJson(empty.json()).env, std::vector<EnvPair>{});
    EXPECT_EQ(empty, AccountSecret{});
    EXPECT_NE((AccountSecret{.token = ""}), AccountSecret{});
    EXPECT_EQ(AccountSecret::fromJson(JSONValue::parse("{\"env\":{\"N\":1,\"S\":\"x\"}}")).env,
              (std::vector<EnvPair>{{"S", "x"}}));
    EXPECT_EQ(AccountSecret::fromJson(JSONValue::parse("{\"env\":[\"S\"]}")).env, std::nullopt);
}

TEST(ClientEdits, CreateEditAndTheSecretRecord)
{
    VaultHome home(data::Org{Guid::random(), "Acme", Guid::random(), data::Timestamp::now()});
    Workspace& ws = *home.ws;
    const data::ClientRow first = ws.saveClient(ClientDraft{.name = "first", .protocolName = "local"});
    const Guid chosen = Guid::random();
    const data::ClientRow web = ws.saveClient(ClientDraft{.id = chosen,
                                                          .name = "web",
                                                          .protocolName = "ssh",
                                                          .host = "web.example",
                                                          .port = 2200,
                                                          .username = "deploy",
                                                          .color = "#FF8800",
                                                          .aiAllowed = true,
                                                          .options = data::ClientOptions{.auth = "key"},
                                                          .newSecret = ClientSecret{.password = "pw", .privateKey = "K"}});
    EXPECT_EQ(web.id, chosen);   // an unknown draft id becomes the new client's id
    EXPECT_EQ(web.sort, 1);
    EXPECT_EQ(web.createdBy, home.profile.userId);
    EXPECT_EQ(web.orgId, home.session->org()->id);
    ASSERT_TRUE(web.credentialId);
    const Guid credential = *web.credentialId;

    // An edit by someone else keeps id, place, sort and author; a new secret replaces the
    // whole record under the same id.
    home.live().clients[1].createdBy = Guid::random();
    home.live().clients[1].orgId = Guid::random();
    const Guid author = home.live().clients[1].createdBy;
    const data::ClientRow edited = ws.saveClient(ClientDraft{.id = chosen, .name = "web2", .protocolName = "ssh",
                                                             .newSecret = ClientSecret{.passphrase = "p"}});
    EXPECT_EQ(edited.credentialId, credential);
    EXPECT_EQ(edited.createdBy, author);
    EXPECT_EQ(edited.orgId, home.session->org()->id);
    EXPECT_EQ(edited.sort, 1);

    auto file = home.reopened();
    ASSERT_EQ(file->clients.size(), 2u);
    EXPECT_EQ(file->clients[0], first);
    EXPECT_EQ(file->clients[1], edited);
    EXPECT_EQ(file->clients[1].settings(), data::ClientOptions{});
    EXPECT_EQ(secretText(*file, credential), "{\"passphrase\":\"p\"}");
    EXPECT_EQ(file->stamps.count("client:" + chosen.description()), 1u);
    EXPECT_EQ(events(file->audit), (std::vector<std::string>{"client.create", "client.create", "client.edit"}));
    EXPECT_EQ(file->audit[2].target, "web2");

    struct Case { const char* name; bool clear; std::optional<ClientSecret> secret; bool newId; std::string stored; };
    const Case cases[] = {
        {"clear and new: a new id", true, ClientSecret{.password = "n"}, true, "{\"password\":\"n\"}"},
        {"an empty record still gets an entry", false, ClientSecret{}, false, "{}"},
        {"clear alone", true, std::nullopt, false, "<no credential id>"},
        {"clear with no secret held", true, std::nullopt, false, "<no credential id>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = ws.client(chosen)->credentialId;
        const auto row = ws.saveClient(ClientDraft{.id = chosen, .name = "web", .protocolName = "ssh",
                                                   .newSecret = c.secret, .clearSecret = c.clear});
        file = home.reopened();
        EXPECT_EQ(secretText(*file, row.credentialId), c.stored);
        if (c.newId) {
            EXPECT_NE(row.credentialId, before);
            EXPECT_EQ(file->secrets.count(*before), 0u);
        }
    }
    EXPECT_TRUE(home.reopened()->secrets.empty());
}

TEST(ClientEdits, SecretReadsDeletionAndOptions)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const data::ClientRow web = ws.saveClient(ClientDraft{.name = "web", .protocolName = "ssh",
                                                          .newSecret = ClientSecret{.password = "pw"}});
    EXPECT_EQ(ws.secret(web, core::SecretRead::Unrecorded), (ClientSecret{.password = "pw"}));
    home.live().secrets[*web.credentialId] = "[1]";
    EXPECT_EQ(ws.secret(web, core::SecretRead::Recorded), ClientSecret{});
    home.live().secrets[*web.credentialId] = "not json";
    EXPECT_EQ(ws.secret(web, core::SecretRead::Recorded), std::nullopt);
    EXPECT_EQ(events(ws.auditEntries()), (std::vector<std::string>{"client.create", "credential.use"}));

    // Options: an unknown client is no change at all; a known one is stamped and audited.
    const int notified = home.notified;
    ws.updateClientOptions(Guid::random(), data::ClientOptions{.auth = "agent"});
    EXPECT_EQ(home.notified, notified);
    ws.updateClientOptions(web.id, data::ClientOptions{.auth = "agent", .keepalive = 5});
    EXPECT_EQ(home.notified, notified + 1);
    auto file = home.reopened();
    EXPECT_EQ(file->clients[0].settings().auth, "agent");
    EXPECT_EQ(file->clients[0].settings().keepalive, 5);
    EXPECT_EQ(file->audit.back().event, "client.edit");
    EXPECT_EQ(file->audit.back().target, "web");

    // A row no longer in the vault still takes its secret and stamp with it.
    home.live().clients.clear();
    ws.deleteClient(web);
    EXPECT_EQ(home.notified, notified + 2);
    file = home.flushedAndReopened();
    EXPECT_TRUE(file->secrets.empty());
    EXPECT_EQ(file->stamps.count("client:" + web.id.description()), 0u);
    EXPECT_EQ(file->audit.back().event, "client.delete");
    EXPECT_EQ(vault::AuditLog::verify(file->audit).brokenSeq, std::nullopt);
}

TEST(AccountEdits, CreateEditSecretsAndDelete)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const Guid draftId = Guid::random();
    const data::AccountRow account = ws.saveAccount(AccountDraft{
        .id = draftId,
        .service = "github",
        .label = "work",
        .host = "github.com",
        .username = "ann",
        .email = "ann@example.test",
        .gitName = "Ann",
        .rules = {"  github.com/acme \t", "", "\t", "gitlab.com\n", "\u3000x.example\u00A0"},
        .shared = true,
        .newSecret = AccountSecret{.token = "t", .env = std::vector<EnvPair>{{"K", "v"}}},
        .mode = "live"});
    EXPECT_NE(account.id, draftId);   // a draft id only finds an account to edit
    EXPECT_EQ(account.rules, (std::vector<std::string>{"github.com/acme", "gitlab.com\n", "x.example"}));
    EXPECT_FALSE(account.shared);
    EXPECT_EQ(account.createdBy, home.profile.userId);
    EXPECT_TRUE(ws.canUse(account));
    EXPECT_EQ(ws.accountSecret(account), (AccountSecret{.token = "t", .env = std::vector<EnvPair>{{"K", "v"}}}));

    home.live().accounts[0].createdBy = Guid::random();
    const Guid author = home.live().accounts[0].createdBy;
    const data::AccountRow edited =
        ws.saveAccount(AccountDraft{.id = account.id, .service = "github", .label = "work2", .host = "h"});
    EXPECT_EQ(edited.id, account.id);
    EXPECT_EQ(edited.createdBy, author);
    EXPECT_EQ(edited.credentialId, account.credentialId);   // no new secret: the old one stays

    auto file = home.reopened();
    ASSERT_EQ(file->accounts.size(), 1u);
    EXPECT_EQ(file->accounts[0], edited);
    EXPECT_EQ(secretText(*file, edited.credentialId), "{\"token\":\"t\",\"env\":{\"K\":\"v\"}}");
    EXPECT_EQ(events(file->audit), (std::vector<std::string>{"account.create", "account.edit"}));
    EXPECT_EQ(file->audit[0].detail->text(), "{\"host\":\"github.com\"}");
    EXPECT_EQ(file->audit[1].detail, std::nullopt);
    EXPECT_EQ(file->audit[1].target, "work2");

    // An entry that is not JSON is still held here, but reads as no secret.
    home.live().secrets[*edited.credentialId] = "{broken";
    EXPECT_TRUE(ws.canUse(edited));
    EXPECT_EQ(ws.accountSecret(edited), std::nullopt);
    EXPECT_FALSE(ws.canUse(data::AccountRow{}));

    home.live().accounts.clear();
    ws.deleteAccount(edited);
    file = home.flushedAndReopened();
    EXPECT_TRUE(file->secrets.empty());
    EXPECT_TRUE(file->stamps.empty());
    EXPECT_EQ(file->audit.back().event, "account.delete");
    EXPECT_EQ(vault::AuditLog::verify(file->audit).brokenSeq, std::nullopt);
}

TEST(HostLists, ExportCarriesSettingsButNoSecret)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const data::Folder servers = ws.addFolder("Servers", std::nullopt);

    data::ClientRow ssh = clientRow("web", "ssh", data::ClientOptions{.auth = "key", .keepalive = 10});
    ssh.host = "web.example";
    ssh.port = 2200;
    ssh.username = "deploy";
    ssh.color = "#00FF00";
    ssh.folderId = servers.id;
    ssh.credentialId = Guid::random();
    data::ClientRow proxied = clientRow("behind", "telnet",
                                        data::ClientOptions{.proxyType = "socks5", .proxyHost = "gw", .proxyUser = "u"});
    proxied.folderId = Guid::random();   // a folder that no longer exists
    data::ClientRow serial = clientRow("console", "serial", data::ClientOptions{.serialPort = "/dev/ttyUSB0", .baud = 115200});
    const std::vector<data::ClientRow> clients{clientRow("shell", "local"), ssh, proxied, serial, clientRow("odd", "rdp")};

    // Entries compare texts under canonical equivalence.
    EXPECT_EQ((HostEntry{.name = "caf\u00E9"}), (HostEntry{.name = "cafe\u0301"}));
    EXPECT_NE((HostEntry{.name = "a", .host = ""}), (HostEntry{.name = "a"}));

    const auto entries = ws.toHostEntries(clients);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (HostEntry{.name = "web", .protocol = "ssh", .host = "web.example", .port = 2200,
                                     .username = "deploy", .color = "#00FF00", .folder = "Servers", .auth = "key",
                                     .keepalive = 10}));
    EXPECT_EQ(entries[1], (HostEntry{.name = "behind", .protocol = "telnet", .auth = "password", .keepalive = 30,
                                     .proxyType = "socks5", .proxyHost = "gw", .proxyPort = 1080, .proxyUser = "u"}));
    EXPECT_EQ(entries[2], (HostEntry{.name = "console", .protocol = "serial", .auth = "password", .keepalive = 30,
                                     .serialPort = "/dev/ttyUSB0", .baud = 115200}));
}

TEST(HostLists, ImportSkipsWhatIsSavedAndMatchesFolders)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    const data::Folder lower = ws.addFolder("servers", std::nullopt);
    const data::Folder parent = ws.addFolder("Parent", std::nullopt);
    ws.addFolder("Lab", parent.id);   // a subfolder is never matched
    ws.saveClient(ClientDraft{.name = "web", .protocolName = "ssh", .host = "Web.Example", .port = 22});

    const std::vector<HostEntry> list{
        {.name = "Web", .protocol = "ssh", .host = "web.example", .port = 22},               // saved already
        {.name = "Web", .protocol = "ssh", .host = "web.example", .port = 22, .username = "u"},   // another user
        {.name = "db", .protocol = "ssh", .host = "db", .folder = "SERVERS"},
        {.name = "lab1", .protocol = "telnet", .host = "l1", .folder = "Lab"},
        {.name = "lab2", .protocol = "raw", .host = "l2", .folder = "LAB", .proxyHost = "gw", .baud = 300},
        {.name = "nofolder", .protocol = "ssh", .host = "n", .folder = ""},
        {.name = "nohost", .protocol = "serial", .serialPort = "/dev/ttyS0"},
        {.name = "nohost", .protocol = "serial", .host = "", .serialPort = "/dev/ttyS0"},   // empty is not missing
        {.name = "db", .protocol = "ssh", .host = "DB", .folder = "servers"},               // same host twice
    };
    const auto first = ws.importHosts(list);
    EXPECT_EQ(first, (Workspace::ImportCounts{7, 2}));
    const auto second = ws.importHosts(list);
    EXPECT_EQ(second, (Workspace::ImportCounts{0, 9}));

    const auto file = home.reopened();
    ASSERT_EQ(file->folders.size(), 4u);
    const data::Folder& created = file->folders[3];
    EXPECT_EQ(created.name, "Lab");
    EXPECT_EQ(created.parentId, std::nullopt);
    auto find = [&](const std::string& name, const std::optional<std::string>& user) {
        for (const auto& c : file->clients)
            if (c.name == name && c.username == user)
                return c;
        ADD_FAILURE() << "no client " << name;
        return data::ClientRow{};
    };
    EXPECT_EQ(find("db", std::nullopt).folderId, lower.id);
    EXPECT_EQ(find("lab1", std::nullopt).folderId, created.id);
    EXPECT_EQ(find("lab2", std::nullopt).folderId, created.id);
    EXPECT_EQ(find("nofolder", std::nullopt).folderId, std::nullopt);
    EXPECT_EQ(find("Web", "u").settings().auth, "ask");
    const auto lab2 = find("lab2", std::nullopt).settings();
    EXPECT_EQ(lab2.auth, "password");
    EXPECT_EQ(lab2.keepalive, 30);
    EXPECT_EQ(lab2.proxyType, "none");
    EXPECT_EQ(lab2.proxyHost, "gw");
    EXPECT_EQ(lab2.proxyPort, 1080);
    EXPECT_EQ(lab2.baud, 300);
    EXPECT_EQ(file->clients.size(), 1u + 7u);
    EXPECT_FALSE(find("db", std::nullopt).aiAllowed);
    EXPECT_EQ(find("db", std::nullopt).credentialId, std::nullopt);
    EXPECT_EQ(events(file->audit), std::vector<std::string>(8, "client.create"));
}

TEST(HostLists, AnImportStoppedByAFailedSaveKeepsWhatCameBefore)
{
    VaultHome home;
    Workspace& ws = *home.ws;
    ws.importHosts({{.name = "a", .host = "a"}});
    {
        UnwritableFolder readOnly(home.path);
        EXPECT_ANY_THROW(ws.importHosts({{.name = "b", .host = "b", .folder = "New"}, {.name = "c", .host = "c"}}));
    }
    const auto file = home.reopened();
    ASSERT_EQ(file->clients.size(), 1u);
    EXPECT_EQ(file->clients[0].name, "a");
    EXPECT_TRUE(file->folders.empty());
    EXPECT_EQ(ws.importHosts({{.name = "b", .host = "b"}}), (Workspace::ImportCounts{1, 0}));
}
