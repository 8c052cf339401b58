#include "OstrelTransfer/HostCodec.h"

#include "OstrelPlatform/Crypto.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace ostrel;
using namespace ostrel::transfer;
namespace ts = ostrel::testsupport;

namespace {

const auto ExampleTime = std::chrono::system_clock::time_point(
    std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1741064767) + std::chrono::microseconds(123456) + std::chrono::nanoseconds(700)));

HostEntry web()
{
    HostEntry entry;
    entry.name = "web";
    entry.host = "10.1.2.3";
    entry.port = 22;
    return entry;
}

std::string list(const std::string& hostsJson)
{
    return R"({"Format":"ostrel-hosts","Version":1,"Hosts":[)" + hostsJson + "]}";
}

std::vector<std::string> problems(const std::string& text)
{
    return HostCodec::parse(text).problems;
}

// Debian's own Python zlib, as the outside reference.
std::string python(const std::string& script, const std::string& input = {})
{
    ts::TempDir dir;
    std::ofstream(dir / "in", std::ios::binary) << input;
    std::ofstream(dir / "s.py") << script;
    return ts::runCommand("/usr/bin/python3 " + ts::shellQuote((dir / "s.py").string()) + " "
                          + ts::shellQuote((dir / "in").string()))
        .output;
}

} // namespace

TEST(HostCodec, ExportTextByteForByte)
{
    EXPECT_EQ(HostCodec::timestamp(ExampleTime), "2025-03-04T05:06:07.1234567+00:00");
    EXPECT_EQ(HostCodec::timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
              "1970-01-01T00:00:00.0000000+00:00");
    EXPECT_EQ(HostCodec::exportText({web()}, ExampleTime),
              "{\n  \"Format\": \"ostrel-hosts\",\n  \"Version\": 1,\n"
              "  \"Exported\": \"2025-03-04T05:06:07.1234567\\u002B00:00\",\n  \"Hosts\": [\n    {\n"
              "      \"Name\": \"web\",\n      \"Protocol\": \"ssh\",\n      \"Host\": \"10.1.2.3\",\n      \"Port\": 22\n"
              "    }\n  ]\n}");
    EXPECT_EQ(HostCodec::exportText({}, ExampleTime),
              "{\n  \"Format\": \"ostrel-hosts\",\n  \"Version\": 1,\n"
              "  \"Exported\": \"2025-03-04T05:06:07.1234567\\u002B00:00\",\n  \"Hosts\": []\n}");
    HostEntry bare;
    bare.name = "a";
    bare.host = "";
    EXPECT_NE(HostCodec::exportText({bare}, ExampleTime).find("      \"Name\": \"a\",\n      \"Protocol\": \"ssh\",\n      \"Host\": \"\"\n    }"),
              std::string::npos);
    EXPECT_EQ(HostCodec::compact({web()}),
              R"({"Format":"ostrel-hosts","Version":1,"Hosts":[{"Name":"web","Protocol":"ssh","Host":"10.1.2.3","Port":22}]})");

    struct Case { std::string text; std::string quoted; };
    const Case cases[] = {
        {"a\"b&c'd", "\"a\\u0022b\\u0026c\\u0027d\""},
        {"+<>`", "\"\\u002B\\u003C\\u003E\\u0060\""},
        {"\t\n\r\b\f\\", "\"\\t\\n\\r\\b\\f\\\\\""},
        {"\u00e9\x7f\x01", "\"\\u00E9\\u007F\\u0001\""},
        {"\U0001F600", "\"\\uD83D\\uDE00\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HostCodec::quote(c.text), c.quoted);
    }
}

TEST(HostCodec, RoundTripsAndReadingRules)
{
    std::vector<HostEntry> hosts;
    for (int i = 0; i < 5000; ++i) {
        HostEntry entry = web();
        entry.name = "host " + std::to_string(i);
        entry.username = "u\u00e9";
        entry.color = "#A0b1C2";
        entry.keepalive = i % 2 ? 0 : 3600;
        hosts.push_back(entry);
    }
    EXPECT_EQ(HostCodec::parse(HostCodec::exportText(hosts)), (HostParseResult{hosts, {}}));
    hosts.push_back(web());
    const auto capped = HostCodec::parse(HostCodec::exportText(hosts));
    EXPECT_EQ(capped.hosts.size(), 5000u);
    EXPECT_EQ(capped.problems, std::vector<std::string>{"Only the first 5000 hosts were read."});

    const std::string notAList = "This isn't a Ostrel host list.";
    struct Case { std::string text; std::vector<std::string> problems; size_t hosts; };
    const Case cases[] = {
        {"", {"The file is empty."}, 0},
        {" \n\t\u2028", {"The file is empty."}, 0},
        {"ostrel-hosts:1:", {"The file is empty."}, 0},
        {"ostrel-hosts:1:!!!", {"The code is damaged."}, 0},
        {"ostrel-hosts:1:YWJj\nZGVm", {"The code is damaged."}, 0},
        {"ostrel-hosts:2:abc", {notAList}, 0},
        {"{}", {}, 0},
        {"[]", {notAList}, 0},
        {"{\"format\":\"ostrel-hosts\",\"VERSION\":1,\"hosts\":null}", {}, 0},
        {"{\"Format\":null}", {notAList}, 0},
        {"{\"Format\":\"other\"}", {notAList}, 0},
        {"{\"Version\":2}", {"This list was made by a newer Ostrel (format 2). Update Ostrel to read it."}, 0},
        {"{\"Version\":0}", {"This list was made by a newer Ostrel (format 0). Update Ostrel to read it."}, 0},
        {"{\"Version\":\"1\"}", {notAList}, 0},
        {"{\"Hosts\":{}}", {notAList}, 0},
        {"{\"Hosts\":[\"x\"]}", {notAList}, 0},
        {"{\"Exported\":[1,2],\"Hosts\":[{\"name\":\"a\",\"HOST\":\"h\"}]}", {}, 1},
        {list(R"({"Name":"a","Host":"h","Port":"22"})"), {notAList}, 0},
        {list(R"({"Name":"a","Host":"h","Port":22.5})"), {notAList}, 0},
        {list(R"({"Name":"a","Host":"h","Port":true})"), {notAList}, 0},
        {list(R"({"Name":"a","Host":"h","Port":3000000000})"), {notAList}, 0},
        {list(R"({"Name":"a","Host":"h","Port":22.0})"), {}, 1},
        {list(R"({"Name":"a","Host":"h","Port":0})"), {"Skipped \"a\": the port isn't a valid number."}, 0},
        {list(R"({"Name":"a","Host":"h","Port":70000})"), {"Skipped \"a\": the port isn't a valid number."}, 0},
        {list(R"({"Name":"a","Host":"h","Protocol":null})"), {"Skipped \"a\": \"\" isn't a protocol that can be imported."}, 0},
        {list(R"({"Name":"a","Host":"h","Protocol":" ssh"})"), {"Skipped \"a\": \" ssh\" isn't a protocol that can be imported."}, 0},
        {list(R"({"Name":"a","Host":"h","Protocol":"SSH"})"), {}, 1},
        {list(R"({"Name":"a","Protocol":"serial"})"), {}, 1},
        {list(R"({"Name":"a","Host":"u@h"},{"Name":"b","Host":"a b"},{"Name":"c","Host":"a/b"},{"Name":"d","Host":"a\\b"})"),
         {"Skipped \"a\": the host address is missing or has characters a host can't have.",
          "Skipped \"b\": the host address is missing or has characters a host can't have.",
          "Skipped \"c\": the host address is missing or has characters a host can't have.",
          "Skipped \"d\": the host address is missing or has characters a host can't have."}, 0},
        {list(R"({"Host":"h"},{"Name":"12345678901234567890123456789012345678901","Host":"u@h"})"),
         {"Skipped \"(no name)\": the name is missing or too long.",
          "Skipped \"1234567890123456789012345678901234567890\u2026\": the host address is missing or has characters a host can't have."},
         0},
        {list(R"({"Name":"a","Host":"h","Username":"ab\tc"})"), {"Skipped \"a\": the user name has control characters."}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = HostCodec::parse(c.text);
        EXPECT_EQ(result.problems, c.problems);
        EXPECT_EQ(result.hosts.size(), c.hosts);
    }
    // The size limit counts UTF-16 units: exactly at it is read, one past is refused.
    std::string padded = "{}" + std::string(HostCodec::maxFileBytes - 2, ' ');
    padded[1] = ' ';
    padded.back() = '}';
    padded.front() = '{';
    EXPECT_EQ(problems(padded), std::vector<std::string>{});
    EXPECT_EQ(problems("{" + std::string(HostCodec::maxFileBytes - 1, ' ') + "}"),
              std::vector<std::string>{"The file is too large to be a host list."});
}

TEST(HostCodec, CleaningTable)
{
    HostEntry entry = web();
    entry.name = "  web\x01 ";
    entry.protocol = "Telnet";
    entry.host = " h.example ";
    entry.username = std::string(101, 'u') + "\x01";
    entry.color = "#A0B1CG";
    entry.folder = " Prod\x7f ";
    entry.auth = "Password";
    entry.keepalive = -1;
    entry.proxyType = "socks5";
    entry.proxyHost = "-oProxyCommand=x";
    entry.proxyPort = 0;
    entry.proxyUser = "  pu ";
    entry.serialPort = "/etc/../dev/ttyS0";
    entry.baud = 49;
    const auto clean = std::get<HostEntry>(HostCodec::validate(entry));
    EXPECT_EQ(clean.name, "web");
    EXPECT_EQ(clean.protocol, "telnet");
    EXPECT_EQ(clean.host, "h.example");
    EXPECT_FALSE(clean.username) << "too long: dropped, not refused";
    EXPECT_FALSE(clean.color);
    EXPECT_EQ(clean.folder, "Prod");
    EXPECT_FALSE(clean.auth);
    EXPECT_FALSE(clean.keepalive);
    EXPECT_EQ(clean.proxyType, "socks5");
    EXPECT_FALSE(clean.proxyHost) << "a proxy host that reads as an option is dropped";
    EXPECT_FALSE(clean.proxyPort);
    EXPECT_EQ(clean.proxyUser, "pu");
    EXPECT_FALSE(clean.serialPort) << "a path outside /dev";
    EXPECT_FALSE(clean.baud);

    entry.color = "#a0b1c2";
    entry.auth = "password";
    entry.keepalive = 0;
    entry.proxyHost = "proxy.example";
    entry.serialPort = "/dev/ttyUSB0";
    entry.baud = 50;
    const auto kept = std::get<HostEntry>(HostCodec::validate(entry));
    EXPECT_EQ(kept.color, "#a0b1c2");
    EXPECT_EQ(kept.auth, "password");
    EXPECT_EQ(kept.keepalive, 0);
    EXPECT_EQ(kept.proxyHost, "proxy.example");
    EXPECT_EQ(kept.serialPort, "/dev/ttyUSB0");
    EXPECT_EQ(kept.baud, 50);
    for (const char* bad : {"proxy host", "u@p", "a/b"}) {
        entry.proxyHost = bad;
        EXPECT_FALSE(std::get<HostEntry>(HostCodec::validate(entry)).proxyHost) << bad;
    }
    for (const char* bad : {"COM\x01", "/dev/../etc/passwd", "dev/x"}) {
        entry.serialPort = bad;
        EXPECT_FALSE(std::get<HostEntry>(HostCodec::validate(entry)).serialPort) << bad;
    }
    entry.serialPort = "COM3";
    EXPECT_EQ(std::get<HostEntry>(HostCodec::validate(entry)).serialPort, "COM3");
}

// Our payloads inflate with Python's zlib; Python makes the bombs and cut streams we refuse.
TEST(HostCodec, QrTextAgainstPythonZlib)
{
    std::vector<HostEntry> hosts{web()};
    hosts[0].name = "caf\u00e9 \U0001F600";
    const auto text = HostCodec::toQrText(hosts);
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->starts_with(HostCodec::qrPrefix));
    const std::string payload = text->substr(HostCodec::qrPrefix.size());
    EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    const std::string inflated = python(
        "import base64,sys,zlib\np=open(sys.argv[1]).read()\np+='='*(-len(p)%4)\n"
        "sys.stdout.write(zlib.decompress(base64.urlsafe_b64decode(p),-15).decode())\n",
        payload);
    EXPECT_EQ(inflated, HostCodec::compact(hosts));
    EXPECT_EQ(HostCodec::parse(*text), (HostParseResult{hosts, {}}));
    // The standard alphabet and padding read the same.
    std::string standard = payload;
    for (char& c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (standard.size() % 4)
        standard += '=';
    EXPECT_EQ(HostCodec::parse(std::string(HostCodec::qrPrefix) + standard).hosts, hosts);

    // A bomb: 3 MB of zeros raw-deflated; a stream cut short; damaged bytes.
    const std::string bomb = python(
        "import base64,sys,zlib\nc=zlib.compressobj(9,zlib.DEFLATED,-15)\n"
        "d=c.compress(b'0'*3000000)+c.flush()\nsys.stdout.write(base64.urlsafe_b64encode(d).decode())\n");
    EXPECT_EQ(problems(std::string(HostCodec::qrPrefix) + bomb), std::vector<std::string>{"The code holds too much data."});
    const std::string cut = python(
        "import base64,sys,zlib\nc=zlib.compressobj(9,zlib.DEFLATED,-15)\n"
        "d=c.compress(open(sys.argv[1],'rb').read())+c.flush()\nsys.stdout.write(base64.urlsafe_b64encode(d[:len(d)//2]).decode())\n",
        HostCodec::compact(hosts));
    EXPECT_EQ(problems(std::string(HostCodec::qrPrefix) + cut), std::vector<std::string>{"This isn't a Ostrel host list."});
    const Bytes garbage{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(problems(std::string(HostCodec::qrPrefix) + platform::Crypto::base64(garbage)),
              std::vector<std::string>{"The code is damaged."});

    // Hosts that cannot share one code give nothing.
    std::vector<HostEntry> many;
    for (int i = 0; i < 400; ++i) {
        HostEntry entry = web();
        entry.name = platform::Crypto::hexLower(platform::Crypto::randomBytes(8));
        many.push_back(entry);
    }
    EXPECT_FALSE(HostCodec::toQrText(many));
}
