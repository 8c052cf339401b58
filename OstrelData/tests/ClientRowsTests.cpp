#include "OstrelData/ClientRows.h"

#include <gtest/gtest.h>

using namespace ostrel::data;

namespace {

ClientOptions optionsOf(std::string_view text)
{
    return ClientOptions::fromJson(JSONValue::parse(text));
}

std::vector<std::string> keysOf(const JSONValue& value)
{
    std::vector<std::string> keys;
    for (const auto& member : value.objectValue()->members)
        keys.push_back(member.key);
    return keys;
}

ClientRow client(std::string protocol, std::optional<std::string> user, std::optional<std::string> host,
                 std::optional<int64_t> port, JSONValue options = JSONValue())
{
    ClientRow row{};
    row.protocol = std::move(protocol);
    row.username = std::move(user);
    row.host = std::move(host);
    row.port = port;
    row.options = std::move(options);
    return row;
}

} // namespace

TEST(ClientOptions, DefaultsAreWrittenAsThirteenMembers)
{
    EXPECT_EQ(optionsOf("{}"), ClientOptions{});
    EXPECT_EQ(ClientOptions{}.json().text(),
              R"({"auth":"password","keepalive":30,"proxy_type":"none","proxy_port":1080,"baud":9600,"data_bits":8,)"
              R"("parity":"none","stop_bits":"1","flow_control":"none","shell_integration":true,)"
              R"("background_connections":true,"tunnels":[],"elevation":"off"})");
    EXPECT_EQ(ClientOptions{.auth = "key"}.json().text().substr(0, 14), R"({"auth":"key",)");
    EXPECT_EQ(ClientOptions::known.size(), 24u);
}

TEST(ClientOptions, FullValueRoundTrips)
{
    ClientOptions options;
    options.auth = "agent";
    options.keepalive = 0;
    options.proxyType = "socks5";
    options.proxyHost = "proxy";
    options.proxyPort = 9050;
    options.proxyUser = "me";
    options.jumpClientId = *Guid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    options.startupCommand = "tmux attach";
    options.envKey = "env-1";
    options.localProfile = "zsh";
    options.localExe = "/bin/zsh";
    options.localArgs = "-l";
    options.serialPort = "/dev/ttyUSB0";
    options.baud = 115200;
    options.dataBits = 7;
    options.parity = "even";
    options.stopBits = "2";
    options.flowControl = "rtsCts";
    options.shellIntegration = false;
    options.backgroundConnections = false;
    options.tunnels = {TunnelSpec{"remote", "0.0.0.0", 8080, "web", 80, true}, TunnelSpec{}};
    options.elevation = "timed";
    options.elevationStart = *Timestamp::parse("2024-05-01T10:00:00Z");
    options.elevationEnd = *Timestamp::parse("2024-05-01T12:00:00+02:00");
    options.unknown.set("theme", JSONValue::parse(R"({"x":[1,2]})"));
    const JSONValue json = options.json();
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{
                                "auth", "keepalive", "proxy_type", "proxy_host", "proxy_port", "proxy_user",
                                "jump_client_id", "startup_command", "env_key", "local_profile", "local_exe",
                                "local_args", "serial_port", "baud", "data_bits", "parity", "stop_bits",
                                "flow_control", "shell_integration", "background_connections", "tunnels",
                                "elevation", "elevation_start", "elevation_end", "theme"}));
    EXPECT_EQ(json.find("elevation_end")->kind(), JSONValue::Kind::Time);
    EXPECT_EQ(ClientOptions::fromJson(JSONValue::parse(json.text())), options);
    EXPECT_EQ(ClientOptions::fromJson(json), options);
}

TEST(ClientOptions, KeepsUnknownMembersAfterItsOwn)
{
    const ClientOptions options = optionsOf(R"({"z":1,"baud":"fast","y":[true],"z":{"k":2},"keepalive":"9"})");
    EXPECT_EQ(options.baud, 9600);
    EXPECT_EQ(options.keepalive, 30);
    EXPECT_EQ(JSONValue(options.unknown).text(), R"({"z":{"k":2},"y":[true]})");
    const std::string text = options.json().text();
    EXPECT_EQ(text.substr(text.size() - 23), R"("z":{"k":2},"y":[true]})");
    EXPECT_NE(text.find(R"("baud":9600)"), std::string::npos);

    // "Auth" is read as auth and, not being exactly a known key, kept as well.
    const ClientOptions capital = optionsOf(R"({"Auth":"key"})");
    EXPECT_EQ(capital.auth, "key");
    const JSONValue written = capital.json();
    EXPECT_EQ(written.objectValue()->members.front().key, "auth");
    EXPECT_EQ(written.objectValue()->members.back().key, "Auth");
    EXPECT_EQ(written.objectValue()->members.back().value, JSONValue("key"));

    // A known key put into unknown by code never overrides the field.
    ClientOptions edited;
    edited.unknown.set("auth", "ask");
    EXPECT_EQ(edited.json().text().find("ask"), std::string::npos);
}

TEST(ClientOptions, FallbacksByKind)
{
    EXPECT_TRUE(optionsOf(R"({"shell_integration":0})").shellIntegration);
    EXPECT_TRUE(optionsOf(R"({"shell_integration":"false"})").shellIntegration);
    EXPECT_FALSE(optionsOf(R"({"shell_integration":false})").shellIntegration);
    EXPECT_EQ(optionsOf(R"({"proxy_type":"socks5"})").proxyPort, 1080);
    EXPECT_EQ(optionsOf(R"({"jump_client_id":"nope"})").jumpClientId, std::nullopt);
    const ClientOptions badTime = optionsOf(R"({"elevation_start":"soon"})");
    EXPECT_FALSE(badTime.elevationStart.has_value());
    EXPECT_EQ(badTime.json().text().find("elevation_start"), std::string::npos);
    EXPECT_EQ(optionsOf(R"({"tunnels":{}})").tunnels.size(), 0u);
    EXPECT_EQ(optionsOf(R"({"tunnels":[]})").tunnels.size(), 0u);
}

// A non-object tunnel element used to fail the whole options read, leaving the client
// without its proxy, jump host and every other option. It is skipped instead.
TEST(ClientOptions, ABadTunnelElementIsSkippedNotFatal)
{
    const ClientOptions options =
        optionsOf(R"({"auth":"key","proxy_host":"p","tunnels":[{"bind_port":1},5,null,{"bind_port":3}]})");
    EXPECT_EQ(options.auth, "key");
    EXPECT_EQ(options.proxyHost, "p");
    ASSERT_EQ(options.tunnels.size(), 2u);
    EXPECT_EQ(options.tunnels[0].bindPort, 1);
    EXPECT_EQ(options.tunnels[1].bindPort, 3);
    EXPECT_THROW(optionsOf("[]"), JSONValue::ParseError);
}

TEST(TunnelSpec, DefaultsAndFullValue)
{
    const TunnelSpec empty = TunnelSpec::fromJson(JSONValue::parse("{}"));
    EXPECT_EQ(empty, TunnelSpec{});
    EXPECT_EQ(empty.json().text(),
              R"({"kind":"local","bind_host":"127.0.0.1","bind_port":0,"target_port":0,"auto_start":false})");
    const TunnelSpec full{"dynamic", "::1", 1080, "t", 22, true};
    EXPECT_EQ(full.json().text(),
              R"({"kind":"dynamic","bind_host":"::1","bind_port":1080,"target_host":"t","target_port":22,"auto_start":true})");
    EXPECT_EQ(TunnelSpec::fromJson(JSONValue::parse(full.json().text())), full);
    EXPECT_EQ(TunnelSpec::fromJson(JSONValue::parse(R"({"kind":"remote","other":1})")).json().text().find("other"),
              std::string::npos);
}

TEST(ClientRow, DefaultPortIsExact)
{
    EXPECT_EQ(ClientRow::defaultPort("ssh"), 22);
    EXPECT_EQ(ClientRow::defaultPort("telnet"), 23);
    EXPECT_EQ(ClientRow::defaultPort("SSH"), 0);
    EXPECT_EQ(ClientRow::defaultPort("raw"), 0);
}

TEST(ClientRow, Address)
{
    struct Case { const char* name; ClientRow row; const char* address; };
    const Case cases[] = {
        {"ssh on 22", client("ssh", "root", "db1", 22), "root@db1"},
        {"ssh on 2222", client("ssh", "root", "db1", 2222), "root@db1:2222"},
        {"ssh without port", client("ssh", "root", "db1", std::nullopt), "root@db1"},
        {"empty user", client("ssh", "", "db1", 2222), "db1:2222"},
        {"telnet on 23", client("telnet", "u", "sw1", 23), "u@sw1"},
        {"raw on 23", client("raw", std::nullopt, "sw1", 23), "sw1:23"},
        {"raw on 0", client("raw", std::nullopt, "sw1", 0), "sw1"},
        {"capital SSH on 22", client("SSH", std::nullopt, "db1", 22), "db1:22"},
        {"nothing", client("ssh", std::nullopt, std::nullopt, std::nullopt), ""},
        {"only a port", client("ssh", std::nullopt, std::nullopt, 2200), ":2200"},
        {"local default", client("local", std::nullopt, std::nullopt, std::nullopt), "This computer"},
        {"local profile", client("local", std::nullopt, std::nullopt, std::nullopt, JSONValue::parse(R"({"local_profile":"fish"})")), "fish"},
        {"serial default", client("serial", std::nullopt, std::nullopt, std::nullopt, ClientOptions{}.json()), "port? at 9600"},
        {"serial port", client("serial", std::nullopt, std::nullopt, std::nullopt,
                               JSONValue::parse(R"({"serial_port":"/dev/ttyUSB1","baud":115200})")),
         "/dev/ttyUSB1 at 115200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.row.address(), c.address);
    }
}

TEST(ClientRow, OptionsAreCarriedAsTheyAre)
{
    const ClientRow bare = ClientRow::fromJson(JSONValue::parse(R"({"name":"db"})"));
    EXPECT_TRUE(bare.options.isNull());
    EXPECT_NE(bare.json().text().find(R"("options":null)"), std::string::npos);
    EXPECT_EQ(bare.settings(), ClientOptions{});
    EXPECT_EQ(client("ssh", "", "", 0, JSONValue("text")).settings(), ClientOptions{});

    const ClientRow a = ClientRow::fromJson(JSONValue::parse(R"({"options":{"auth":"key","baud":1}})"));
    const ClientRow b = ClientRow::fromJson(JSONValue::parse(R"({"options":{"baud":1,"auth":"key"}})"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.settings(), b.settings());

    // A bad tunnel no longer costs the client its other options; `options` stays as stored.
    const ClientRow tunnelled =
        ClientRow::fromJson(JSONValue::parse(R"({"options":{"proxy_type":"http","tunnels":[1]}})"));
    EXPECT_EQ(tunnelled.settings().proxyType, "http");
    EXPECT_EQ(tunnelled.options.text(), R"({"proxy_type":"http","tunnels":[1]})");
}

TEST(ClientRow, FullValueRoundTrips)
{
    ClientRow row{*Guid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), Guid::empty, Guid::random(), "Prod db",
                  "ssh", "db1", 2222, "root", Guid::random(), ClientOptions{.auth = "key"}.json(), "#FF8800", true,
                  3, Guid::random()};
    const JSONValue json = row.json();
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"id", "org_id", "folder_id", "name", "protocol", "host", "port",
                                                      "username", "credential_id", "options", "color", "ai_allowed",
                                                      "sort", "created_by"}));
    EXPECT_EQ(ClientRow::fromJson(JSONValue::parse(json.text())), row);
    EXPECT_EQ(ClientRow::fromJson(JSONValue::parse("{}")).json().text(),
              R"({"id":"00000000-0000-0000-0000-000000000000","org_id":"00000000-0000-0000-0000-000000000000",)"
              R"("name":"","protocol":"","options":null,"ai_allowed":false,"sort":0,)"
              R"("created_by":"00000000-0000-0000-0000-000000000000"})");

    const Folder folder{Guid::random(), Guid::random(), Guid::random(), "Prod", "#00FF00", 2, Guid::random()};
    EXPECT_EQ(keysOf(folder.json()),
              (std::vector<std::string>{"id", "org_id", "parent_id", "name", "color", "sort", "created_by"}));
    EXPECT_EQ(Folder::fromJson(JSONValue::parse(folder.json().text())), folder);
    EXPECT_EQ(Folder::fromJson(JSONValue::parse("{}")).json().text(),
              R"({"id":"00000000-0000-0000-0000-000000000000","org_id":"00000000-0000-0000-0000-000000000000",)"
              R"("name":"","sort":0,"created_by":"00000000-0000-0000-0000-000000000000"})");
}
