#include "OstrelSessions/Import/Registry.h"
#include "OstrelSessions/Import/PuttyImporter.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::sessions;
namespace ts = ostrel::testsupport;

namespace {

const std::string Sessions = std::string(PuttyImporter::sessionsKey);

const std::string ExportText =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions]\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\caf%C3%A9 r\u00e9seau]\r\n"
    "\"HostName\"=\"h\u00f4te.example\"\r\n"
    "\"PortNumber\"=dword:00000016\r\n"
    "\"Colour0\"=hex:01,02,\\\r\n"
    "  03,04\r\n"
    "\"UserName\"=\"root\"\r\n";

Bytes bytesOf(const std::string& text) { return toBytes(text); }

Bytes iconv(const std::string& text, const std::string& encoding)
{
    ts::TempDir dir;
    std::ofstream(dir / "in", std::ios::binary) << text;
    const auto result = ts::runCommand("iconv -f UTF-8 -t " + encoding + " " + ts::shellQuote((dir / "in").string()));
    EXPECT_EQ(result.exitCode, 0);
    return toBytes(result.output);
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::optional<RegistryValue> text(std::string value) { return RegistryValue(RegistryText{std::move(value)}); }
std::optional<RegistryValue> number(int64_t value) { return RegistryValue(RegistryNumber{value}); }

} // namespace

TEST(RegFileRegistry, EveryEncodingWindowsWritesGivesTheSameKeys)
{
    const std::string session = Sessions + "\\caf%C3%A9 r\u00e9seau";
    const Bytes le = iconv(ExportText, "UTF-16LE");
    const Bytes be = iconv(ExportText, "UTF-16BE");
    struct Case { const char* name; Bytes data; };
    const Case cases[] = {
        {"UTF-16LE with mark", cat({0xFF, 0xFE}, le)},
        {"UTF-16LE with mark, odd count", cat(cat({0xFF, 0xFE}, le), {0x41})},
        {"UTF-16BE with mark", cat({0xFE, 0xFF}, be)},
        {"UTF-16LE without mark", le},
        {"UTF-8 with mark", cat({0xEF, 0xBB, 0xBF}, bytesOf(ExportText))},
        {"UTF-8", bytesOf(ExportText)},
        {"Windows-1252", iconv(ExportText, "WINDOWS-1252")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegFileRegistry::decode(c.data).substr(0, ExportText.size()), ExportText);
        const RegFileRegistry registry(ByteView(c.data));
        EXPECT_EQ(registry.subKeyNames(Sessions), std::vector<std::string>{"caf%C3%A9 r\u00e9seau"});
        EXPECT_EQ(registry.value(session, "hostname"), text("h\u00f4te.example"));
        EXPECT_EQ(registry.value(session, "PortNumber"), number(22));
        EXPECT_EQ(registry.value(session, "UserName"), text("root")) << "the line after a hex continuation";
        EXPECT_FALSE(registry.value(session, "Colour0"));
    }
    // Short files are never taken for UTF-16; undefined Windows-1252 bytes fall back to lossy UTF-8.
    EXPECT_EQ(RegFileRegistry::decode(toBytes(std::string("a\0b", 3))), std::string("a\0b", 3));
    EXPECT_EQ(RegFileRegistry::decode(Bytes{'a', 0x80, 'b'}), "a\u20acb");
    EXPECT_EQ(RegFileRegistry::decode(Bytes{'a', 0x81, 'b'}), "a\ufffdb");
    EXPECT_EQ(RegFileRegistry::decode(Bytes{0xEF, 0xBB, 0xBF, 'a', 0xFF}), "a\ufffd");
}

TEST(RegFileRegistry, HeaderCheck)
{
    struct Case { std::string text; bool accepted; };
    const Case cases[] = {
        {"REGEDIT4\n[Software\\X]", true},
        {"\n  \t\nWindows Registry Editor Version 5.00\n", true},
        {"  Windows Registry Editor Version 5.00\n", false},
        {"windows registry editor version 5.00\n", false},
        {"\n\n  \n", false},
        {"", false},
        {"Host web\n  HostName x\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool accepted = true;
        try {
            RegFileRegistry registry{std::string_view(c.text)};
        } catch (const RegFileRegistry::NotARegFile& error) {
            accepted = false;
            EXPECT_STREQ(error.what(), "That isn't a registry export file. On the PC, run: "
                                       "reg export HKCU\\Software\\SimonTatham\\PuTTY putty.reg");
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

TEST(RegFileRegistry, KeysValuesAndLookups)
{
    const RegFileRegistry registry(std::string_view(
        "REGEDIT4\n"
        "[HKEY_CURRENT_USER\\Software\\A]\n"
        "\"one\"=\"1\"\n"
        "[hkey_current_user\\SOFTWARE\\a\\Child]\n"
        "\"x\"=\"y\"\n"
        "[HKEY_CURRENT_USER\\Software\\A\\child\\Grand]\n"
        "[HKEY_CURRENT_USER\\Software\\A\\Other]\n"
        "[-HKEY_CURRENT_USER\\Software\\A\\Gone]\n"
        "\"lost\"=\"1\"\n"
        "[HKEY_CURRENT_USER\\Software\\A]\n"
        "\"one\"=\"2\"\n"
        "\"two\"=\"ends\\\\\"\n"
        "\"three\"=\"3\"\n"
        "[NoSoftwareHere]\n"
        "\"k\"=\"v\"\n"));
    EXPECT_EQ(registry.subKeyNames("software\\a"), (std::vector<std::string>{"Child", "Other"}));
    EXPECT_TRUE(registry.subKeyNames("Software\\A\\Other").empty());
    EXPECT_EQ(registry.value("SOFTWARE\\A", "ONE"), text("2")) << "later values win, keys merge";
    EXPECT_EQ(registry.value("Software\\A\\Child", "x"), text("y"));
    EXPECT_EQ(registry.value("Software\\A", "two"), text("ends\\"));
    EXPECT_EQ(registry.value("Software\\A", "three"), text("3"));
    EXPECT_FALSE(registry.value("Software\\A\\Gone", "lost"));
    EXPECT_EQ(registry.value("NoSoftwareHere", "k"), text("v"));

    struct Case { const char* line; std::optional<RegistryValue> value; };
    const Case cases[] = {
        {"\"n\"=\"a \\\"q\\\" b\\\\c\" trailing", text("a \"q\" b\\c")},
        {"\"n\"=\"\"", text("")},
        {"\"n\"=\"open", std::nullopt},
        {"\"n\"=\"", std::nullopt},
        {"\"n\"=dword:00000016", number(22)},
        {"\"n\"=  DWORD:FFFFFFFF", number(-1)},
        {"\"n\"=dword:", std::nullopt},
        {"\"n\"=dword:100000000", std::nullopt},
        {"\"n\"=dword:0x10", std::nullopt},
        {"\"n\" =\"v\"", std::nullopt},
        {"\"n\"", std::nullopt},
        {"\"unterminated", std::nullopt},
        {"\"n\"=hex(2):41,00", std::nullopt},
        {"\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = RegFileRegistry::parseValueLine(c.line);
        EXPECT_EQ(parsed ? std::optional(parsed->second) : std::nullopt, c.value);
    }
}

TEST(PuttyFolderRegistry, ReadsSessionFiles)
{
    ts::TempDir dir;
    const std::string folder = dir.path().string();
    std::ofstream(dir / "web%20one") << "HostName=example.org\nEmpty=\nSpaced=  a b  \nhostname=second\nnoequals\n";
    std::ofstream(dir / "a") << "HostName=\xff\n";
    std::ofstream(dir / ".hidden") << "HostName=x\n";
    mkfifo((dir / "pipe").c_str(), 0600);

    const PuttyFolderRegistry registry(folder);
    EXPECT_EQ(registry.subKeyNames(Sessions), (std::vector<std::string>{"a", "pipe", "web%20one"}));
    EXPECT_EQ(registry.subKeyNames("software\\simontatham\\putty\\SESSIONS"), registry.subKeyNames(Sessions));
    EXPECT_TRUE(registry.subKeyNames("Software\\Other").empty());
    const std::string web = Sessions + "\\web%20one";
    EXPECT_EQ(registry.value(web, "HOSTNAME"), text("example.org"));
    EXPECT_EQ(registry.value(web, "Empty"), text(""));
    EXPECT_EQ(registry.value(web, "Spaced"), text("  a b  "));
    EXPECT_EQ(registry.value(Sessions + "\\a", "HostName"), text("\ufffd"));
    EXPECT_FALSE(registry.value(web, "missing"));
    EXPECT_FALSE(registry.value("Software\\Other\\web%20one", "HostName"));
    EXPECT_FALSE(registry.value(Sessions + "\\../web%20one", "HostName"));
    EXPECT_FALSE(registry.value(Sessions + "\\x\\y", "HostName"));
    EXPECT_FALSE(registry.value(Sessions + "\\pipe", "HostName")) << "a FIFO is never opened for reading";

    std::ofstream(dir / "big") << std::string((1u << 20) + 1, 'x');
    EXPECT_FALSE(registry.value(Sessions + "\\big", "x"));

    const PuttyFolderRegistry missing(folder + "/none");
    EXPECT_TRUE(missing.subKeyNames(Sessions).empty());
    EXPECT_FALSE(missing.value(web, "HostName"));
}
