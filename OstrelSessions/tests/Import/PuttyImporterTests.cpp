#include "OstrelSessions/Import/PuttyImporter.h"

#include "OstrelPlatform/Paths.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace ostrel;
using namespace ostrel::sessions;
namespace ts = ostrel::testsupport;

namespace {

using Settings = std::map<std::string, RegistryValue>;

// A reader holding one session, settings given as texts (the folder form) or numbers.
class OneSession : public RegistryReader {
public:
    explicit OneSession(Settings settings) : m_settings(std::move(settings)) {}
    std::vector<std::string> subKeyNames(std::string_view) const override { return {"s"}; }
    std::optional<RegistryValue> value(std::string_view, std::string_view name) const override
    {
        const auto found = m_settings.find(std::string(name));
        return found == m_settings.end() ? std::nullopt : std::optional(found->second);
    }

private:
    Settings m_settings;
};

RegistryValue t(std::string text) { return RegistryText{std::move(text)}; }
RegistryValue n(int64_t value) { return RegistryNumber{value}; }

std::optional<ImportedClient> read(Settings settings)
{
    const OneSession reader(std::move(settings));
    const auto clients = PuttyImporter::importSessions(reader);
    return clients.empty() ? std::nullopt : std::optional(clients.front());
}

} // namespace

TEST(PuttyImporter, DecodesSessionNames)
{
    struct Case { const char* escaped; const char* name; };
    const Case cases[] = {
        {"web%20server", "web server"},
        {"100%", "100%"},
        {"a%2", "a%2"},
        {"a%zz", "a%zz"},
        {"caf%C3%A9", "caf\u00e9"},
        {"caf%E9", "caf\u00e9"},
        {"%E9\u00e9", "\u00e9\u00c3\u00a9"},  // once not UTF-8, every byte reads as Latin-1
        {"%4%41", "%4A"},
        {"Default%20Settings", "Default Settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(PuttyImporter::decodeSessionName(c.escaped), c.name);
    }
}

TEST(PuttyImporter, ReadsSessionSettings)
{
    EXPECT_FALSE(read({})) << "no host name: skipped";
    EXPECT_FALSE(read({{"HostName", t("")}}));

    auto client = read({{"HostName", t("example.org")}});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->source, "putty");
    EXPECT_EQ(client->name, "s");
    EXPECT_EQ(client->protocol, ImportedProtocol::Ssh);
    EXPECT_EQ(client->port, 22);
    EXPECT_TRUE(client->warnings.empty());

    struct Protocol { const char* text; ImportedProtocol protocol; int64_t port; };
    const Protocol protocols[] = {
        {"SSH", ImportedProtocol::Ssh, 22}, {"telnet", ImportedProtocol::Telnet, 23},
        {"Raw", ImportedProtocol::Raw, 0}, {"rlogin", ImportedProtocol::Unsupported, 0},
    };
    for (const auto& p : protocols) {
        SCOPED_TRACE(p.text);
        client = read({{"HostName", t("h")}, {"Protocol", t(p.text)}, {"PortNumber", n(0)}});
        EXPECT_EQ(client->protocol, p.protocol);
        EXPECT_EQ(client->port, p.port);
    }
    EXPECT_EQ(client->warnings, std::vector<std::string>{"Protocol 'rlogin' is not supported."});

    struct Host { std::optional<std::string> user; const char* hostName; const char* host; std::optional<std::string> username; };
    const Host hosts[] = {
        {std::nullopt, "admin@box", "box", "admin"},
        {"kept", "admin@box", "box", "kept"},
        {std::nullopt, "a@b@box", "box", "a@b"},
        {std::nullopt, "@box", "@box", std::nullopt},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.hostName);
        Settings settings{{"HostName", t(h.hostName)}};
        if (h.user)
            settings.emplace("UserName", t(*h.user));
        client = read(settings);
        EXPECT_EQ(client->host, h.host);
        EXPECT_EQ(client->username, h.username);
    }

    client = read({{"HostName", t("h")}, {"PortNumber", t(" +2222\t")}, {"PingInterval", t("1")},
                   {"PingIntervalSecs", n(0)}, {"PublicKeyFile", t("C:\\keys\\me.ppk")}});
    EXPECT_EQ(client->port, 2222);
    EXPECT_EQ(client->keepAliveSeconds, 60);
    EXPECT_EQ(client->identityFiles, std::vector<std::string>{"C:\\keys\\me.ppk"});
    EXPECT_EQ(read({{"HostName", t("h")}, {"PortNumber", t("+-5")}})->port, 22);
    EXPECT_FALSE(read({{"HostName", t("h")}, {"PingInterval", n(0)}})->keepAliveSeconds);

    // Keep-alive values that overflow 64 bits leave the session without one; the import goes on.
    client = read({{"HostName", t("h")}, {"PingInterval", t("9223372036854775807")}});
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->keepAliveSeconds);
    client = read({{"HostName", t("h")}, {"PingInterval", t("153722867280912930")}, {"PingIntervalSecs", t("9223372036854775807")}});
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->keepAliveSeconds);
}

TEST(PuttyImporter, ProxiesAndSerialLines)
{
    struct Case {
        int64_t method;
        bool withHost;
        std::optional<ImportedProxy> proxy;
        std::vector<ImportedJump> jumps;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {1, true, ImportedProxy{"socks4", "p", 1080, "pu"}, {}, {}},
        {2, true, ImportedProxy{"socks5", "p", 1080, "pu"}, {}, {}},
        {3, true, ImportedProxy{"http", "p", 1080, "pu"}, {}, {}},
        {4, true, ImportedProxy{"telnet", "p", 1080, "pu"}, {}, {"The telnet proxy was not imported."}},
        {5, true, ImportedProxy{"command", "p", 1080, "pu"}, {}, {"The local proxy command was not imported."}},
        {6, true, std::nullopt, {{"p", 1080, "pu"}}, {}},
        {7, true, std::nullopt, {}, {"Proxy type 7 is not supported and was not imported."}},
        {2, false, std::nullopt, {}, {}},
        {0, true, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Settings settings{{"HostName", t("h")}, {"ProxyMethod", n(c.method)}, {"ProxyPort", n(1080)},
                          {"ProxyUsername", t("pu")}};
        if (c.withHost)
            settings.emplace("ProxyHost", t("p"));
        const auto client = read(settings);
        EXPECT_EQ(client->proxy, c.proxy);
        EXPECT_EQ(client->proxyJump, c.jumps);
        EXPECT_EQ(client->warnings, c.warnings);
    }
    EXPECT_EQ(read({{"HostName", t("h")}, {"ProxyMethod", n(6)}, {"ProxyHost", t("p")}})->proxyJump,
              (std::vector<ImportedJump>{{"p", std::nullopt, std::nullopt}}));

    EXPECT_FALSE(read({{"Protocol", t("serial")}})) << "a serial session needs its line";
    auto client = read({{"Protocol", t("serial")}, {"SerialLine", t("COM3")}, {"SerialSpeed", n(115200)},
                        {"SerialDataBits", n(7)}, {"SerialStopHalfbits", n(3)}, {"SerialParity", n(2)},
                        {"SerialFlowControl", n(1)}, {"HostName", t("ignored")}, {"PortForwardings", t("X1")}});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->serial, (SerialOptions{"COM3", 115200, 7, SerialParity::Even, SerialStopBits::OnePointFive,
                                             SerialFlowControl::XonXoff}));
    EXPECT_TRUE(client->host.empty());
    EXPECT_EQ(client->port, 0);
    EXPECT_EQ(client->warnings, std::vector<std::string>{
        "The serial port 'COM3' is a Windows name. Choose this computer's port (such as /dev/ttyUSB0) in the client's settings."});
    struct Line { const char* line; int64_t halves; SerialStopBits stop; };
    for (const auto& l : {Line{"/dev/ttyUSB0", 2, SerialStopBits::One}, Line{"cu.usbserial-1", 4, SerialStopBits::Two},
                          Line{"tty.x", 9, SerialStopBits::One}}) {
        SCOPED_TRACE(l.line);
        client = read({{"Protocol", t("serial")}, {"SerialLine", t(l.line)}, {"SerialStopHalfbits", n(l.halves)},
                       {"SerialParity", n(9)}});
        EXPECT_TRUE(client->warnings.empty());
        EXPECT_EQ(client->serial->stopBits, l.stop);
        EXPECT_EQ(client->serial->parity, SerialParity::None);
        EXPECT_EQ(client->serial->baudRate, 9600);
    }
}

TEST(PuttyImporter, PortForwardings)
{
    std::vector<std::string> warnings;
    EXPECT_TRUE(PuttyImporter::parsePortForwardings(std::nullopt, warnings).empty());
    EXPECT_TRUE(PuttyImporter::parsePortForwardings(" \t", warnings).empty());
    const auto forwards = PuttyImporter::parsePortForwardings(
        "L8080=localhost:80, 4L8081=localhost:81,,D1080,D1081=,R2222=127.0.0.1:22, X1=a:2 ,L8080,6D1082", warnings);
    using K = PortForwardKind;
    const std::vector<PortForwardSpec> expected = {
        PortForwardSpec::parse(K::Local, "8080 localhost:80"), PortForwardSpec::parse(K::Local, "8081 localhost:81"),
        PortForwardSpec::parse(K::Dynamic, "1080"), PortForwardSpec::parse(K::Dynamic, "1081"),
        PortForwardSpec::parse(K::Remote, "2222 127.0.0.1:22"), PortForwardSpec::parse(K::Dynamic, "1082"),
    };
    EXPECT_EQ(forwards, expected);
    EXPECT_EQ(forwards[0].targetHost, "localhost");
    EXPECT_EQ(forwards[0].targetPort, 80);
    EXPECT_EQ(warnings, (std::vector<std::string>{"Port forward 'X1=a:2' could not be imported.",
                                                  "Port forward 'L8080' could not be imported."}));

    // Warnings keep their order: protocol, proxy, forwards.
    const OneSession reader({{"HostName", t("h")}, {"Protocol", t("rlogin")}, {"ProxyMethod", n(9)},
                             {"ProxyHost", t("p")}, {"PortForwardings", t("Q1")}});
    const auto clients = PuttyImporter::importSessions(reader);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].warnings, (std::vector<std::string>{"Protocol 'rlogin' is not supported.",
                                                             "Proxy type 9 is not supported and was not imported.",
                                                             "Port forward 'Q1' could not be imported."}));
}

TEST(PuttyImporter, ExportFilesAndTheLocalFolder)
{
    EXPECT_THROW(PuttyImporter::importRegFile(toBytes("Host x\n")), RegFileRegistry::NotARegFile);
    EXPECT_TRUE(PuttyImporter::importRegFile(toBytes(
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions]\n")).empty());
    const auto clients = PuttyImporter::importRegFile(toBytes(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\Default%20Settings]\n\"Protocol\"=\"ssh\"\n"
        "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\web%20one]\n"
        "\"HostName\"=\"deploy@web.example\"\n\"PortNumber\"=dword:000008ae\n\"PingInterval\"=dword:00000000\n"
        "\"PingIntervalSecs\"=dword:0000001e\n"));
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].name, "web one");
    EXPECT_EQ(clients[0].host, "web.example");
    EXPECT_EQ(clients[0].username, "deploy");
    EXPECT_EQ(clients[0].port, 2222);
    EXPECT_EQ(clients[0].keepAliveSeconds, 30);

    EXPECT_TRUE(PuttyImporter::importLocalPutty().empty()) << "no folder in a fresh home";
    const auto folder = platform::Paths::home() / ".putty" / "sessions";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "b%C3%BCro") << "HostName=office\nPortNumber=2200\nPortForwardings=L1=x:1\n";
    std::ofstream(folder / "nohost") << "Protocol=ssh\n";
    const auto local = PuttyImporter::importLocalPutty();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].name, "b\u00fcro");
    EXPECT_EQ(local[0].port, 2200);
    EXPECT_EQ(local[0].forwards.size(), 1u);
}
