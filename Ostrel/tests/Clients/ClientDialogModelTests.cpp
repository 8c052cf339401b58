// The client dialog's model over a real vault: loading for new, duplicate and edit, the checks
// in their order, the port rule, key files, the secret decision, the options it writes and
// keeps, and the elevation window.

#include "SharedPolicy.h"

#include "Ostrel/App/WorkspaceHost.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Paths.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace ostrel;
using namespace ostrel::app;
using core::ClientSecret;
using data::Timestamp;
namespace fs = std::filesystem;

namespace {

const Timestamp Noon = Timestamp::fromCivil(2026, 3, 5, 12, 0, 0, 0);
const std::string OpenSshKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

ClientDialogSources noDevices()
{
    return {{{"bash", "Bash", "/bin/bash", {}}, {"zsh", "Zsh", "/bin/zsh", {"-l"}}}, {"/dev/ttyUSB0", "/dev/ttyS0"}};
}

void write(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class ClientDialog : public testing::Test {
protected:
    ClientDialog() : signedIn(WorkspaceHost::signInDemo(folder.path())), workspace(*signedIn.workspace) {}

    std::unique_ptr<ClientDialogModel> fresh(std::optional<data::ClientRow> editing = std::nullopt,
                                             std::optional<data::ClientRow> prefill = std::nullopt,
                                             ClientDialogSources sources = noDevices())
    {
        return std::make_unique<ClientDialogModel>(workspace, std::move(editing), std::move(prefill), std::move(sources));
    }

    data::ClientRow saved(const std::string& name, const std::string& protocol, std::optional<ClientSecret> secret = {},
                          data::ClientOptions options = {})
    {
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = protocol;
        if (protocol == "ssh" || protocol == "telnet") {
            draft.host = "10.1.2.3";
            draft.port = protocol == "ssh" ? 2222 : 23;
        }
        if (protocol == "ssh")
            draft.username = "ann";
        draft.options = std::move(options);
        draft.newSecret = std::move(secret);
        return workspace.saveClient(draft);
    }

    testsupport::TempDir folder{"ostrel-client-dialog"};
    WorkspaceHost::SignedIn signedIn;
    core::Workspace& workspace;
};

} // namespace

TEST(ClientNumbers, TakeASignAndDigitsWithinSixtyFourBits)
{
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"22", 22},       {"+22", 22},      {" \t22 ", 22},   {"-9600", -9600}, {"0", 0},
        {"", {}},         {"+", {}},        {"22a", {}},      {"2 2", {}},      {"+-2", {}},
        {"22\n", {}},     {"\u00a022\u00a0", 22},             {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", {}},        {"\u0662\u0662", {}},   // Arabic-Indic digits are not decimal digits here
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ClientNumbers::parse(text), expected);
    }
}

TEST_F(ClientDialog, ChecksRunInTheirOrderAndOpenTheAdvancedRowsWhereTheyBelong)
{
    struct Case {
        const char* name;
        std::function<void(ClientDialogModel&)> fill;
        std::string error;   // empty: the draft is made
        bool opensAdvanced = false;
    };
    const auto ssh = [](ClientDialogModel& m) {
        m.name.set("web");
        m.host.set("web.example");
    };
    const auto with = [ssh](std::function<void(ClientDialogModel&)> more) {
        return [ssh, more](ClientDialogModel& m) {
            ssh(m);
            more(m);
        };
    };
    const auto serial = [](std::string baud) {
        return [baud](ClientDialogModel& m) {
            m.name.set("console");
            m.protocolName.set("serial");
            m.baud.set(baud);
        };
    };
    const std::string portError = "The port must be a number from 1 to 65535.";
    const std::string baudError = "The baud rate must be a number, for example 9600 or 115200.";
    const Case cases[] = {
        {"nothing typed", [](ClientDialogModel&) {}, "Give the client a name."},
        {"a name of spaces", [](ClientDialogModel& m) { m.name.set("   "); }, "Give the client a name."},
        {"no host", [](ClientDialogModel& m) { m.name.set("web"); }, "Enter the host name or address."},
        {"port 0", with([](auto& m) { m.port.set("0"); }), portError},
        {"port 65536", with([](auto& m) { m.port.set("65536"); }), portError},
        {"port 22a", with([](auto& m) { m.port.set("22a"); }), portError},
        {"port 2 2", with([](auto& m) { m.port.set("2 2"); }), portError},
        {"no port", with([](auto& m) { m.port.set(""); }), portError},
        {"port +22", with([](auto& m) { m.port.set("+22"); }), ""},
        {"port 65535", with([](auto& m) { m.port.set("65535"); }), ""},
        {"a raw client needs its port", [](auto& m) { m.name.set("dev"); m.protocolName.set("raw"); m.host.set("h"); },
         portError},
        {"baud 0", serial("0"), baudError},
        {"baud -9600", serial("-9600"), baudError},
        {"baud abc", serial("abc"), baudError},
        {"baud 250000", serial("250000"), ""},
        {"a bad baud is no matter for SSH", with([](auto& m) { m.baud.set("abc"); }), ""},
        {"keepalive -1", with([](auto& m) { m.keepalive.set("-1"); }),
         "Keepalive must be 0 (off) or a number of seconds.", true},
        {"keepalive is checked for serial too", [serial](auto& m) { serial("9600")(m); m.keepalive.set("x"); },
         "Keepalive must be 0 (off) or a number of seconds.", true},
        {"keepalive 0", with([](auto& m) { m.keepalive.set("0"); }), ""},
        {"proxy without host", with([](auto& m) { m.proxyType.set("socks5"); }), "Enter the proxy host.", true},
        {"proxy port 0", with([](auto& m) { m.proxyType.set("http"); m.proxyHost.set("p"); m.proxyPort.set("0"); }),
         "The proxy port must be a number from 1 to 65535.", true},
        {"a telnet client has no proxy",
         [](auto& m) { m.name.set("t"); m.protocolName.set("telnet"); m.host.set("h"); m.proxyType.set("socks5"); }, ""},
        {"key client without a file", with([](auto& m) { m.auth.set("key"); }), "Choose the private key file."},
        {"the host comes before the key", [](auto& m) { m.name.set("w"); m.auth.set("key"); },
         "Enter the host name or address."},
        // A host or user that shows as another would connect where the person never read.
        {"a Hangul filler in the host", with([](auto& m) { m.host.set("ex\u3164ample.com"); }),
         "The host name holds invisible or control characters. Type it again."},
        {"a zero-width space in the host", with([](auto& m) { m.host.set("ex\u200Bample.com"); }),
         "The host name holds invisible or control characters. Type it again."},
        {"a grapheme joiner in the user", with([](auto& m) { m.user.set("ro\u034Fot"); }),
         "The user name holds invisible or control characters. Type it again."},
        {"tag characters in the user", with([](auto& m) { m.user.set("root\U000E0041"); }),
         "The user name holds invisible or control characters. Type it again."},
        {"a hidden proxy user", with([](auto& m) { m.proxyType.set("socks5"); m.proxyHost.set("p"); m.proxyUser.set("a\u2060b"); }),
         "The proxy's host or user name holds invisible or control characters. Type it again.", true},
        {"a host of other letters", with([](auto& m) { m.host.set("b\u00FCcher.example"); m.user.set("j\u00F6rg"); }), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = fresh();
        c.fill(*model);
        const auto draft = model->draft(Noon);
        EXPECT_EQ(draft.has_value(), c.error.empty());
        EXPECT_EQ(model->error.get(), c.error);
        EXPECT_EQ(model->showAdvanced.get(), c.opensAdvanced);
    }
}

TEST_F(ClientDialog, AFailedCheckLeavesEveryFieldAsTyped)
{
    auto model = fresh();
    model->name.set("  web ");
    model->host.set(" h ");
    model->password.set(" pw ");
    model->keepalive.set("-5");
    EXPECT_FALSE(model->draft(Noon));
    EXPECT_EQ(model->name.get(), "  web ");
    EXPECT_EQ(model->password.get(), " pw ");
    EXPECT_EQ(model->keepalive.get(), "-5");
    // A later good draft does not clear the message: the dialog closes on a save instead.
    model->keepalive.set("30");
    const auto draft = model->draft(Noon);
    ASSERT_TRUE(draft);
    EXPECT_EQ(model->error.get(), "Keepalive must be 0 (off) or a number of seconds.");
    EXPECT_EQ(draft->name, "web");
    EXPECT_EQ(draft->host, "h");
    ASSERT_TRUE(draft->newSecret);
    EXPECT_EQ(draft->newSecret->password, " pw ");   // secrets are never trimmed
}

TEST_F(ClientDialog, ThePortFollowsTheProtocolUnlessTyped)
{
    auto model = fresh();
    EXPECT_EQ(model->port.get(), "22");
    const std::pair<const char*, const char*> steps[] = {
        {"telnet", "23"}, {"ssh", "22"}, {"raw", ""}, {"telnet", "23"}, {"serial", ""}, {"ssh", "22"}};
    for (const auto& [protocol, port] : steps) {
        SCOPED_TRACE(protocol);
        model->protocolName.set(protocol);
        EXPECT_EQ(model->port.get(), port);
    }
    model->port.set("2200");
    for (const char* protocol : {"telnet", "raw", "ssh"}) {
        model->protocolName.set(protocol);
        EXPECT_EQ(model->port.get(), "2200");
    }

    // A saved telnet client without a port opens with telnet's.
    data::ClientRow row = saved("old", "telnet");
    row.port.reset();
    EXPECT_EQ(fresh(row)->port.get(), "23");
    EXPECT_EQ(fresh(saved("box", "ssh"))->port.get(), "2222");
}

TEST_F(ClientDialog, ReadsOnlyRegularKeyFilesOfAKeysSize)
{
    const fs::path dir = folder / "keys";
    fs::create_directories(dir);
    write(dir / "id_ed25519", OpenSshKey);
    write(dir / "rsa.pem", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n");
    write(dir / "pkcs8.pem", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
    write(dir / "putty.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
    write(dir / "id_ed25519.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA ann@box\n");
    write(dir / "binary", std::string("PRIVATE KEY \xff\xfe", 14));
    const std::string marker = "PRIVATE KEY\n";
    write(dir / "at-limit", marker + std::string(ClientDialogModel::keyFileLimit - marker.size(), 'a'));
    write(dir / "past-limit", marker + std::string(ClientDialogModel::keyFileLimit - marker.size() + 1, 'a'));
    fs::create_symlink(dir / "id_ed25519", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(platform::Paths::home() / ".ssh");
    write(platform::Paths::home() / ".ssh" / "work", OpenSshKey);

    const std::string unreadable = "That key file couldn't be read.";
    const std::string notAKey = "That file doesn't look like a private key.";
    const std::pair<std::string, std::string> cases[] = {
        {(dir / "id_ed25519").string(), ""},
        {"  " + (dir / "id_ed25519").string() + " ", ""},
        {(dir / "rsa.pem").string(), ""},
        {(dir / "pkcs8.pem").string(), ""},
        {(dir / "putty.ppk").string(), ""},
        {(dir / "link").string(), ""},
        {"~/.ssh/work", ""},
        {(dir / "at-limit").string(), ""},
        {(dir / "id_ed25519.pub").string(), notAKey},
        {(dir / "past-limit").string(), unreadable},
        {(dir / "binary").string(), unreadable},
        {dir.string(), unreadable},
        {(dir / "missing").string(), unreadable},
        {(dir / "fifo").string(), unreadable},   // returns at once instead of waiting for a writer
        {"/dev/zero", unreadable},
    };
    for (const auto& [path, problem] : cases) {
        SCOPED_TRACE(path);
        const auto read = ClientDialogModel::readKeyFile(path);
        EXPECT_EQ(read.problem, problem);
        EXPECT_EQ(read.key.has_value(), problem.empty());
    }
    EXPECT_EQ(ClientDialogModel::readKeyFile((dir / "link").string()).key, OpenSshKey);   // unchanged
    EXPECT_EQ(ClientDialogModel::keyFolder(), (platform::Paths::home() / ".ssh").string());
}

TEST_F(ClientDialog, TheSecretIsKeptReplacedOrClearedAsTheFormSays)
{
    const fs::path keyFile = folder / "id_test";
    write(keyFile, OpenSshKey);
    const ClientSecret password{"old-pw", std::nullopt, std::nullopt, std::nullopt};
    const ClientSecret passwordAndProxy{"old-pw", std::nullopt, std::nullopt, "old-proxy"};
    const ClientSecret key{std::nullopt, "saved key", "saved phrase", std::nullopt};
    struct Case {
        const char* name;
        std::optional<ClientSecret> saved;   // none: a new client
        data::ClientOptions savedOptions;
        std::function<void(ClientDialogModel&)> change;
        std::optional<ClientSecret> newSecret;
        bool clearSecret;
    };
    data::ClientOptions socks;
    socks.proxyType = "socks5";
    socks.proxyHost = "proxy.example";
    const auto auth = [](std::string method) { return [method](ClientDialogModel& m) { m.auth.set(method); }; };
    const Case cases[] = {
        {"password kept when the field is empty", password, {}, [](auto&) {}, std::nullopt, false},
        {"a typed password replaces a saved key", key, {},
         [](auto& m) { m.auth.set("password"); m.password.set(" new "); },
         ClientSecret{" new ", std::nullopt, std::nullopt, std::nullopt}, false},
        {"agent drops the password", password, {}, auth("agent"), std::nullopt, true},
        {"openssh drops the key", key, {}, auth("openssh"), std::nullopt, true},
        {"agent keeps the proxy password of a proxy", passwordAndProxy, socks, auth("ask"),
         ClientSecret{std::nullopt, std::nullopt, std::nullopt, "old-proxy"}, false},
        {"no proxy drops its password", passwordAndProxy, socks, [](auto& m) { m.proxyType.set("none"); },
         ClientSecret{"old-pw", std::nullopt, std::nullopt, std::nullopt}, false},
        {"telnet keeps no secret at all", passwordAndProxy, socks, [](auto& m) { m.protocolName.set("telnet"); },
         std::nullopt, true},
        {"a saved key stays when no file is chosen", key, {}, auth("key"), std::nullopt, false},
        {"a chosen key file replaces the password", password, {},
         [&](auto& m) { m.auth.set("key"); m.keyPath.set(keyFile.string()); m.passphrase.set("phrase"); },
         ClientSecret{std::nullopt, OpenSshKey, "phrase", std::nullopt}, false},
        {"a key file without passphrase drops the saved one", key, {}, [&](auto& m) { m.keyPath.set(keyFile.string()); },
         ClientSecret{std::nullopt, OpenSshKey, std::nullopt, std::nullopt}, false},
        {"a new client with only a proxy password", std::nullopt, {},
         [](auto& m) { m.proxyType.set("http"); m.proxyHost.set("p"); m.proxyPassword.set("pp"); },
         ClientSecret{std::nullopt, std::nullopt, std::nullopt, "pp"}, false},
        {"a new client asking each time", std::nullopt, {}, auth("ask"), std::nullopt, false},
        {"a new client with an empty password", std::nullopt, {}, [](auto&) {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<data::ClientRow> editing;
        if (c.saved) {
            auto options = c.savedOptions;
            options.auth = c.saved->privateKey ? "key" : "password";
            editing = saved(std::string("client ") + c.name, "ssh", c.saved, options);
        }
        auto model = fresh(editing);
        if (!editing) {
            model->name.set("new");
            model->host.set("h");
        }
        c.change(*model);
        const auto draft = model->draft(Noon);
        ASSERT_TRUE(draft) << model->error.get();
        EXPECT_EQ(draft->newSecret, c.newSecret);
        EXPECT_EQ(draft->clearSecret, c.clearSecret);
    }
}

TEST_F(ClientDialog, AKeyClientWithOnlyASavedPasswordMustChooseAKey)
{
    auto model = fresh(saved("pw", "ssh", ClientSecret{"pw", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(model->hasSavedSecret());
    model->auth.set("key");
    EXPECT_FALSE(model->draft(Noon));
    EXPECT_EQ(model->error.get(), "Choose the private key file.");
}

TEST_F(ClientDialog, EditLoadsTheRowWithoutItsSecretAndWithoutAnAuditEntry)
{
    data::ClientOptions options;
    options.keepalive = 15;
    options.proxyType = "socks5";
    options.proxyHost = "proxy";
    options.proxyPort = 9050;
    options.startupCommand = "uptime";
    options.shellIntegration = false;
    const auto other = saved("other", "ssh");
    const auto serialRow = saved("console", "serial");
    options.jumpClientId = other.id;
    auto row = saved("box", "ssh", ClientSecret{"pw", std::nullopt, std::nullopt, "proxy-pw"}, options);
    const auto folders = workspace.folders();
    ASSERT_FALSE(folders.empty());

    const auto auditsBefore = workspace.auditEntries().size();
    auto model = fresh(row);
    EXPECT_EQ(workspace.auditEntries().size(), auditsBefore);
    EXPECT_EQ(model->name.get(), "box");
    EXPECT_EQ(model->host.get(), "10.1.2.3");
    EXPECT_EQ(model->port.get(), "2222");
    EXPECT_EQ(model->user.get(), "ann");
    EXPECT_EQ(model->keepalive.get(), "15");
    EXPECT_EQ(model->proxyPort.get(), "9050");
    EXPECT_EQ(model->startup.get(), "uptime");
    EXPECT_FALSE(model->shellIntegration.get());
    EXPECT_EQ(model->jumpId.get(), other.id);
    EXPECT_EQ(model->password.get(), "");
    EXPECT_EQ(model->proxyPassword.get(), "");
    ASSERT_TRUE(model->existingSecret);
    EXPECT_EQ(model->existingSecret->proxyPassword, "proxy-pw");
    EXPECT_TRUE(model->hasSavedSecret());
    EXPECT_EQ(model->folders.size(), folders.size());
    EXPECT_EQ(model->sharingId, std::nullopt);   // no organisation's policy in force
    EXPECT_EQ(model->serialPort.get(), "/dev/ttyUSB0");
    EXPECT_EQ(model->shellName.get(), "Bash");
    for (const auto& choice : model->jumpChoices) {
        EXPECT_NE(choice.id, row.id);
        EXPECT_NE(choice.id, serialRow.id);
        EXPECT_EQ(choice.protocol, "ssh");
    }
    EXPECT_TRUE(std::any_of(model->jumpChoices.begin(), model->jumpChoices.end(),
                            [&](const auto& c) { return c.id == other.id; }));

    // Saved unchanged: the secret stays, the jump host too (even once it is deleted).
    workspace.deleteClient(other);
    const auto draft = fresh(row)->draft(Noon);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->id, row.id);
    EXPECT_FALSE(draft->newSecret);
    EXPECT_FALSE(draft->clearSecret);
    EXPECT_EQ(draft->options.jumpClientId, other.id);

    workspace.team = std::make_shared<test::SharedPolicy>(std::set<std::string>{});
    EXPECT_EQ(fresh(row)->sharingId, row.id.description());
    EXPECT_EQ(fresh()->sharingId, std::nullopt);   // a new client has no id to share yet
}

TEST_F(ClientDialog, ADuplicateIsANewClientWithoutSecretWindowOrTunnels)
{
    data::ClientOptions options;
    options.elevation = "timed";
    options.elevationStart = Noon;
    options.elevationEnd = Noon.addingSeconds(3600);
    options.tunnels = {data::TunnelSpec{"local", "127.0.0.1", 8080, "db", 5432, true}};
    options.unknown.set("future_key", data::JSONValue("kept for the original"));
    auto row = saved("web", "ssh", ClientSecret{"pw", std::nullopt, std::nullopt, std::nullopt}, options);
    auto copy = row;
    copy.name += " copy";
    auto model = fresh(std::nullopt, copy);
    EXPECT_EQ(model->name.get(), "web copy");
    EXPECT_FALSE(model->hasSavedSecret());
    EXPECT_FALSE(model->existingSecret);
    EXPECT_EQ(model->elevation.get(), "off");
    const auto draft = model->draft(Noon);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->id, std::nullopt);
    EXPECT_FALSE(draft->newSecret);
    EXPECT_FALSE(draft->clearSecret);
    EXPECT_TRUE(draft->options.tunnels.empty());
    EXPECT_TRUE(draft->options.unknown.members.empty());
    EXPECT_EQ(draft->options.elevation, "off");
    EXPECT_EQ(draft->port, 2222);
}

TEST_F(ClientDialog, AnEditKeepsWhatTheFormDoesNotShowAndWritesWhatItDoes)
{
    data::ClientOptions options;
    options.tunnels = {data::TunnelSpec{"dynamic", "127.0.0.1", 1080, std::nullopt, 0, false}};
    options.envKey = "DEPLOY";
    options.unknown.set("future_key", data::JSONValue(int64_t{7}));
    options.serialPort = "/dev/ttyACM3";
    options.baud = 115200;
    options.localProfile = "Fish";
    options.localExe = "/usr/bin/fish";
    options.proxyType = "http";
    options.proxyHost = "proxy";
    options.proxyUser = "pu";
    auto model = fresh(saved("box", "ssh", std::nullopt, options));
    model->user.set("  ");
    model->proxyType.set("none");
    model->startup.set("  ");
    const auto draft = model->draft(Noon);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->username, std::nullopt);
    EXPECT_EQ(draft->options.tunnels, options.tunnels);
    EXPECT_EQ(draft->options.envKey, "DEPLOY");
    ASSERT_EQ(draft->options.unknown.members.size(), 1u);
    EXPECT_TRUE(draft->options.unknown.find("future_key"));
    EXPECT_EQ(draft->options.serialPort, "/dev/ttyACM3");   // serial fields stay for SSH
    EXPECT_EQ(draft->options.baud, 115200);
    EXPECT_EQ(draft->options.localProfile, "Fish");
    EXPECT_EQ(draft->options.proxyType, "none");
    EXPECT_EQ(draft->options.proxyHost, std::nullopt);
    EXPECT_EQ(draft->options.proxyUser, std::nullopt);
    EXPECT_EQ(draft->options.proxyPort, 1080);
    EXPECT_EQ(draft->options.startupCommand, std::nullopt);

    // The same client as telnet: no user name, asked each time, no proxy or jump host.
    model->protocolName.set("telnet");
    model->user.set("ann");
    model->proxyType.set("socks5");
    model->jumpId.set(data::Guid::random());
    const auto telnet = model->draft(Noon);
    ASSERT_TRUE(telnet);
    EXPECT_EQ(telnet->username, std::nullopt);
    EXPECT_EQ(telnet->options.auth, "ask");
    EXPECT_EQ(telnet->options.proxyType, "none");
    EXPECT_EQ(telnet->options.jumpClientId, std::nullopt);
    EXPECT_EQ(telnet->port, 2222);
}

TEST_F(ClientDialog, SerialAndLocalClientsWriteTheirOwnFields)
{
    auto serial = fresh();
    serial->name.set("console");
    serial->protocolName.set("serial");
    EXPECT_EQ(serial->serialPort.get(), "/dev/ttyUSB0");   // the first device found
    serial->serialPort.set("  ");
    serial->baud.set(" 115200 ");
    serial->dataBits.set(7);
    serial->parity.set("mark");   // a preset's value the menus do not list
    serial->stopBits.set("1.5");
    serial->flowControl.set("rtscts");
    serial->host.set("ignored");
    auto draft = serial->draft(Noon);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->host, std::nullopt);
    EXPECT_EQ(draft->port, std::nullopt);
    EXPECT_EQ(draft->options.serialPort, "");   // stored even when empty
    EXPECT_EQ(draft->options.baud, 115200);
    EXPECT_EQ(draft->options.dataBits, 7);
    EXPECT_EQ(draft->options.parity, "mark");
    EXPECT_EQ(draft->options.stopBits, "1.5");
    EXPECT_EQ(draft->options.flowControl, "rtscts");
    EXPECT_EQ(draft->options.auth, "ask");

    auto local = fresh();
    local->name.set("shell");
    local->protocolName.set("local");
    EXPECT_EQ(local->shellName.get(), "Bash");
    local->shellName.set("Zsh");
    local->localArgs.set(" -i ");
    draft = local->draft(Noon);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->options.localProfile, "Zsh");
    EXPECT_EQ(draft->options.localExe, "/bin/zsh");
    EXPECT_EQ(draft->options.localArgs, "-i");
    local->shellName.set("Gone");   // no longer discovered: the first shell
    EXPECT_EQ(local->draft(Noon)->options.localExe, "/bin/bash");

    // No shell discovered: a saved local client keeps its profile, program and arguments.
    data::ClientOptions options;
    options.localProfile = "Fish";
    options.localExe = "/usr/bin/fish";
    options.localArgs = "-l";
    auto none = fresh(saved("fish", "local", std::nullopt, options), std::nullopt, ClientDialogSources{});
    EXPECT_EQ(none->shellName.get(), "Fish");
    EXPECT_EQ(none->serialPort.get(), "");
    none->localArgs.set("");
    draft = none->draft(Noon);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->options.localProfile, "Fish");
    EXPECT_EQ(draft->options.localExe, "/usr/bin/fish");
    EXPECT_EQ(draft->options.localArgs, "-l");
}

TEST_F(ClientDialog, TheElevationWindowMovesOnlyWhenTouched)
{
    data::ClientOptions timed;
    timed.elevation = "timed";
    timed.elevationStart = Noon.addingSeconds(-1800);
    timed.elevationEnd = Noon.addingSeconds(1800);
    const auto row = saved("root-box", "ssh", std::nullopt, timed);
    const Timestamp later = Noon.addingSeconds(600);

    auto model = fresh(row);
    EXPECT_EQ(model->elevation.get(), "timed");
    EXPECT_EQ(model->elevationStartIn.get(), 0);
    EXPECT_EQ(model->elevationLasts.get(), 60);
    EXPECT_FALSE(model->elevationTouched());
    auto draft = model->draft(later);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->options.elevationStart, timed.elevationStart);
    EXPECT_EQ(draft->options.elevationEnd, timed.elevationEnd);

    model->elevationLasts.set(240);
    EXPECT_TRUE(model->elevationTouched());
    draft = model->draft(later);
    EXPECT_EQ(draft->options.elevation, "timed");
    EXPECT_EQ(draft->options.elevationStart, later);
    EXPECT_EQ(draft->options.elevationEnd, later.addingSeconds(240 * 60));

    model->elevationStartIn.set(15);
    EXPECT_EQ(model->elevationDraft(later).elevationStart, later.addingSeconds(15 * 60));
    model->elevation.set("on");
    EXPECT_EQ(model->elevationDraft(later).elevationStart, std::nullopt);
    model->protocolName.set("telnet");
    EXPECT_EQ(model->elevationDraft(later).elevation, "off");   // only SSH clients elevate

    data::ClientOptions odd;
    odd.elevation = "always";
    EXPECT_EQ(fresh(saved("odd", "ssh", std::nullopt, odd))->elevation.get(), "off");
}

TEST_F(ClientDialog, NotesAndTheSudoPasswordFollowTheSignInMethod)
{
    auto fresh_ = fresh();
    EXPECT_EQ(fresh_->savedNote(), "Saved encrypted in your vault on this computer.");
    EXPECT_FALSE(fresh_->hasPasswordForSudo());
    fresh_->password.set("pw");
    EXPECT_TRUE(fresh_->hasPasswordForSudo());
    fresh_->auth.set("key");
    EXPECT_FALSE(fresh_->hasPasswordForSudo());
    EXPECT_EQ(fresh_->savedNote(), "Saved encrypted in your vault on this computer.");

    auto edited = fresh(saved("box", "ssh", ClientSecret{"pw", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(edited->hasPasswordForSudo());   // the saved one
    EXPECT_EQ(edited->savedNote(),
              "A secret is saved, encrypted. Leave the field empty to keep it, or type a new one to replace it.");
    const std::pair<const char*, const char*> notes[] = {
        {"ask", "Nothing is saved; Ostrel asks each time you connect."},
        {"agent", "Signs in with the keys your SSH agent holds. Nothing is saved in Ostrel."},
        {"openssh", "Runs this computer's own ssh, so your SSH agent, certificates and ~/.ssh/config apply. The file "
                    "panel and transfers still need a password or key."},
    };
    for (const auto& [method, note] : notes) {
        edited->auth.set(method);
        EXPECT_EQ(edited->savedNote(), note);
        EXPECT_FALSE(edited->hasPasswordForSudo());
    }
}
