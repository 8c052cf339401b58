// Registration of Ostrel's MCP server in the AI tools' files, on real files in the test's own
// home: golden bytes for the file styles people have, every written file read back by
// Python's own json and tomllib, and the guarded write's modes, backup, links and failures.
#include "OstrelAppCore/Control/McpConnect.h"

#include "OstrelAppCore/Control/ClaudeAlways.h"
#include "OstrelAppCore/Phone/ClaudeHookSettings.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include "testsupport/Command.h"
#include "testsupport/Fifo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::core;
namespace fs = std::filesystem;
using McpConnect::State;
using McpConnect::Target;

namespace {

const std::string Exe = "/opt/ostrel/bin/ostrel";

std::string home()
{
    return platform::Paths::home().string();
}

Target target(const std::string& id)
{
    for (const auto& each : McpConnect::targets(home()))
        if (each.id == id)
            return each;
    ADD_FAILURE() << "no target " << id;
    return {};
}

void put(const std::string& path, const std::string& text, mode_t mode = 0600)
{
    fs::create_directories(fs::path(path).parent_path());
    platform::Files::writeAtomic(path, text, mode);
}

std::string read(const std::string& path)
{
    return platform::Files::readText(path).value_or("<missing>");
}

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

std::string failure(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// Python's own readers on the file: 0 when our entry is there as written (or, with
// `expectGone`, when it is absent), 1 when not, 2 when the file does not parse.
int pythonCheck(const std::string& path, bool toml, bool expectGone = false)
{
    const std::string script = R"(
import json, sys, tomllib
path, toml, exe, gone = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4] == "1"
raw = open(path, "rb").read()
try:
    data = tomllib.loads(raw.decode("utf-8")) if toml else json.loads(raw.decode("utf-8-sig"))
except Exception as error:
    print(error, file=sys.stderr)
    sys.exit(2)
servers = data.get("mcp_servers" if toml else "mcpServers", {})
if gone:
    sys.exit(0 if "ostrel" not in servers else 1)
sys.exit(0 if servers.get("ostrel") == {"command": exe, "args": ["--mcp"]} else 1)
)";
    return testsupport::runCommand("/usr/bin/python3 -c " + testsupport::shellQuote(script) + " " +
                                   testsupport::shellQuote(path) + " " + (toml ? "1" : "0") + " " +
                                   testsupport::shellQuote(Exe) + " " + (expectGone ? "1" : "0"))
        .exitCode;
}

std::string withEol(std::string text, const std::string& eol)
{
    std::string out;
    for (const char c : text)
        out += c == '\n' ? eol : std::string(1, c);
    return out;
}

const std::string Bom = "\xEF\xBB\xBF";
const std::string E = "\"" + Exe + "\"";
const std::string Fresh = "{\n"
                          "  \"mcpServers\": {\n"
                          "    \"ostrel\": {\n"
                          "      \"command\": " + E + ",\n"
                          "      \"args\": [\"--mcp\"]\n"
                          "    }\n"
                          "  }\n"
                          "}\n";

} // namespace

TEST(McpConnect, TargetsAndWhenEachToolCountsAsInstalled)
{
    auto list = McpConnect::targets(home());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].path, home() + "/.claude.json");
    EXPECT_EQ(list[1].path, (platform::Paths::configHome() / "Claude/claude_desktop_config.json").string());
    EXPECT_EQ(list[2].path, home() + "/.codex/config.toml");
    EXPECT_TRUE(list[2].toml);
    EXPECT_EQ(list[3].path, home() + "/.cursor/mcp.json");
    for (const auto& each : list)
        EXPECT_FALSE(each.installed) << each.id;

    fs::create_directories(home() + "/.claude");
    fs::create_directories(platform::Paths::configHome() / "Claude");
    fs::create_directories(home() + "/.codex");
    put(home() + "/.cursor", "a file, not the folder");
    list = McpConnect::targets(home());
    EXPECT_TRUE(list[0].installed);
    EXPECT_TRUE(list[1].installed);
    EXPECT_TRUE(list[2].installed);
    EXPECT_FALSE(list[3].installed);
    EXPECT_EQ(McpConnect::status(list[3], Exe), State::NotInstalled);
    EXPECT_EQ(McpConnect::status(list[0], Exe), State::NotConnected);

    // Another folder than the person's home keeps Claude Desktop under its own .config.
    EXPECT_EQ(McpConnect::targets("/elsewhere")[1].path, "/elsewhere/.config/Claude/claude_desktop_config.json");
}

TEST(McpConnect, AddKeepsTheFileStyleByteForByte)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::string entry4 = "{\n      \"command\": " + E + ",\n      \"args\": [\"--mcp\"]\n    }";
    const std::vector<Case> cases = {
        {"empty", "", Fresh},
        {"blank", " \n\t \n", Fresh},
        {"byte-order mark", Bom + "\r\n", Bom + Fresh},
        {"empty object", "{}\n", Fresh},
        {"one line", R"({"a": 1, "b": [2]})",
         R"({"a": 1, "b": [2], "mcpServers": {"ostrel": {"command": )" + E + R"(, "args": ["--mcp"]}}})"},
        {"CR LF", "{\r\n  \"a\": 1\r\n}\r\n", withEol("{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"ostrel\": " +
                                                          entry4 + "\n  }\n}\n", "\r\n")},
        {"tab", "{\n\t\"a\": true\n}",
         "{\n\t\"a\": true,\n\t\"mcpServers\": {\n\t\t\"ostrel\": {\n\t\t\t\"command\": " + E +
             ",\n\t\t\t\"args\": [\"--mcp\"]\n\t\t}\n\t}\n}"},
        {"column 0", "{\n\"a\": 1\n}",
         "{\n\"a\": 1,\n\"mcpServers\": {\n  \"ostrel\": {\n    \"command\": " + E +
             ",\n    \"args\": [\"--mcp\"]\n  }\n}\n}"},
        {"null servers", "{\n  \"mcpServers\": null\n}", "{\n  \"mcpServers\": {\n    \"ostrel\": " + entry4 + "\n  }\n}"},
        {"empty servers", "{\n  \"mcpServers\": {}\n}", "{\n  \"mcpServers\": {\n    \"ostrel\": " + entry4 + "\n  }\n}"},
        {"other server", "{\n  \"mcpServers\": {\n    \"other\": { \"command\": \"other-server\" }\n  }\n}\n",
         "{\n  \"mcpServers\": {\n    \"other\": { \"command\": \"other-server\" },\n    \"ostrel\": " + entry4 +
             "\n  }\n}\n"},
        {"replaced in place",
         "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"ostrel\": {\"command\": \"/old\", \"env\": {\"X\": \"}\"}},\n"
         "    \"b\": {}\n  }\n}",
         "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"ostrel\": " + entry4 + ",\n    \"b\": {}\n  }\n}"},
        {"one-line servers", R"({"mcpServers": {"x": "y"}})",
         R"({"mcpServers": {"x": "y", "ostrel": {"command": )" + E + R"(, "args": ["--mcp"]}}})"},
    };
    const Target cursor = target("cursor");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(cursor.path, c.before);
        McpConnect::add(cursor, Exe);
        EXPECT_EQ(read(cursor.path), c.after);
        EXPECT_EQ(pythonCheck(cursor.path, false), 0);
        EXPECT_EQ(McpConnect::status(target("cursor"), Exe), State::Connected);
    }
}

TEST(McpConnect, AMissingFileIsMadeWithItsFoldersAndNoBackup)
{
    const Target code = target("codex");
    McpConnect::add(target("claude-desktop"), Exe);
    const std::string desktop = target("claude-desktop").path;
    EXPECT_EQ(read(desktop), Fresh);
    EXPECT_EQ(modeOf(desktop), 0600u);
    EXPECT_EQ(modeOf(fs::path(desktop).parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(desktop + McpConnect::backupSuffix));
    McpConnect::add(code, Exe);
    EXPECT_EQ(read(code.path), "[mcp_servers.ostrel]\ncommand = '" + Exe + "'\nargs = [\"--mcp\"]\n");
    EXPECT_EQ(pythonCheck(code.path, true), 0);
}

TEST(McpConnect, RemoveTakesOutOnlyOurEntry)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"only", R"({"mcpServers": {"ostrel": {}}})", R"({"mcpServers": {}})"},
        {"first of two", "{\n  \"mcpServers\": {\n    \"ostrel\": {},\n    \"b\": 1\n  }\n}",
         "{\n  \"mcpServers\": {\n    \"b\": 1\n  }\n}"},
        {"middle", R"({"mcpServers": {"a": 1, "ostrel": {"x": "]"}, "b": 2}})", R"({"mcpServers": {"a": 1, "b": 2}})"},
        {"last", "{\"mcpServers\": {\"a\": 1,\r\n \"ostrel\": {}\r\n}}", "{\"mcpServers\": {\"a\": 1\r\n}}"},
        // The tools read a repeated key's last value: an earlier one would be ours again.
        {"repeated", R"({"mcpServers": {"ostrel": {"command": "a"}, "b": 1, "ostrel": {}}})", R"({"mcpServers": {"b": 1}})"},
    };
    const Target cursor = target("cursor");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(cursor.path, c.before);
        McpConnect::remove(cursor);
        EXPECT_EQ(read(cursor.path), c.after);
        EXPECT_EQ(pythonCheck(cursor.path, false, true), 0);
    }

    // Nothing to take out: no write at all, so no backup either.
    fs::remove_all(home() + "/.cursor");
    put(cursor.path, R"({"mcpServers": {"a": 1}})");
    const auto inode = inodeOf(cursor.path);
    McpConnect::remove(cursor);
    EXPECT_EQ(inodeOf(cursor.path), inode);
    EXPECT_FALSE(fs::exists(cursor.path + McpConnect::backupSuffix));
    // A missing file is no failure.
    EXPECT_NO_THROW(McpConnect::remove(target("claude-code")));
    EXPECT_FALSE(fs::exists(target("claude-code").path));
}

TEST(McpConnect, FilesThatAreNotAJsonObjectAreRefusedAndLeftAlone)
{
    const Target cursor = target("cursor");
    std::string deep;
    for (int i = 0; i < 70; ++i)
        deep += "{\"a\":";
    deep += "1" + std::string(70, '}');
    for (const std::string& bad : {std::string("[1, 2]"), std::string("{\"a\": }"), std::string("{\"a\": 1} x"),
                                   std::string("{\"a\": \"\xff\"}"), deep}) {
        SCOPED_TRACE(bad);
        put(cursor.path, bad);
        const std::string text = cursor.path +
                                 " isn't valid JSON, so Ostrel left it alone. Fix or remove that file, or add Ostrel by hand.";
        EXPECT_EQ(failure([&] { McpConnect::add(cursor, Exe); }), text);
        EXPECT_EQ(failure([&] { McpConnect::remove(cursor); }), text);
        EXPECT_EQ(read(cursor.path), bad);
        EXPECT_FALSE(fs::exists(cursor.path + McpConnect::backupSuffix));
        EXPECT_EQ(McpConnect::status(cursor, Exe), State::NotConnected);
    }
}

TEST(McpConnect, StatusReadsTheEntryAsTheSharedReaderDoes)
{
    const Target code = target("claude-code");
    struct Case {
        std::string file;
        State state;
    };
    const std::vector<Case> cases = {
        {"{\"mcpServers\": {\"ostrel\": {\"command\": " + E + "}}}", State::Connected},
        {Bom + "{\"mcpServers\": {\"ostrel\": {\"command\": " + E + "}}}", State::Connected},
        {"{\"mcpServers\": {\"ostrel\": {\"command\": \"/other/ostrel\"}}}", State::WrongPath},
        // Another letter case is another program on Linux.
        {"{\"mcpServers\": {\"ostrel\": {\"command\": \"/OPT/ostrel/bin/ostrel\"}}}", State::WrongPath},
        {"{\"MCPServers\": {\"Ostrel\": {\"command\": " + E + "}}}", State::Connected},
        {"{\"mcpServers\": {\"ostrel\": {\"command\": 1}}}", State::NotConnected},
        {"{\"mcpServers\": {\"ostrel\": \"x\"}}", State::NotConnected},
        {"{\"mcpServers\": []}", State::NotConnected},
        {"", State::NotConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        put(code.path, c.file);
        EXPECT_EQ(McpConnect::status(code, Exe), c.state);
    }
    // A file that is there is read even when the tool's folder is gone.
    Target gone = code;
    gone.installed = false;
    EXPECT_EQ(McpConnect::status(gone, Exe), State::NotConnected);
    fs::remove(code.path);
    EXPECT_EQ(McpConnect::status(gone, Exe), State::NotInstalled);

    // The editor matches keys exactly, so a case variant gets its own member.
    put(code.path, "{\"MCPServers\": {}}");
    McpConnect::add(code, Exe);
    EXPECT_EQ(read(code.path), R"({"MCPServers": {}, "mcpServers": {"ostrel": {"command": )" + E +
                                   R"(, "args": ["--mcp"]}}})");
}

TEST(McpConnect, CodexTableIsReplacedLineByLine)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::string block = "[mcp_servers.ostrel]\ncommand = '" + Exe + "'\nargs = [\"--mcp\"]\n";
    const std::vector<Case> cases = {
        {"appended", "model = \"o3\"\n\n\n", "model = \"o3\"\n\n" + block},
        {"no final line break", "model = \"o3\"", "model = \"o3\"\n\n" + block},
        {"env sub-table",
         "a = 1\n\n[mcp_servers.ostrel]\ncommand = \"/old\"\nargs = []\n\n[mcp_servers.ostrel.env]\nX = \"1\"\n\n"
         "[other]\nb = 2\n",
         "a = 1\n\n" + block + "\n[other]\nb = 2\n"},
        {"last table", "[mcp_servers.ostrel]\ncommand = '/old'\n\n\n", block},
        {"CR LF", "a = 1\r\n", withEol("a = 1\n\n" + block, "\r\n")},
        // A file edited by hand may hold our table twice: one is left, where the first stood.
        {"our table twice", "[mcp_servers.ostrel]\ncommand = '/a'\n\n[other]\nb = 2\n\n[mcp_servers.ostrel]\ncommand = '/b'\n",
         block + "\n[other]\nb = 2\n"},
    };
    const Target codex = target("codex");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(codex.path, c.before);
        McpConnect::add(codex, Exe);
        EXPECT_EQ(read(codex.path), c.after);
        EXPECT_EQ(pythonCheck(codex.path, true), 0);
        EXPECT_EQ(McpConnect::status(codex, Exe), State::Connected);
    }

    put(codex.path, "a = 1\n\n[mcp_servers.ostrel]\ncommand = 'x'\n\n[mcp_servers.ostrel.env]\nY = 'z'\n\n[other]\nb = 2\n");
    McpConnect::remove(codex);
    EXPECT_EQ(read(codex.path), "a = 1\n\n[other]\nb = 2\n");
    EXPECT_EQ(pythonCheck(codex.path, true, true), 0);

    put(codex.path, "[mcp_servers.ostrel]\ncommand = 'x'\n\n[other]\nb = 2\n\n[mcp_servers.ostrel]\ncommand = 'y'\n");
    McpConnect::remove(codex);
    EXPECT_EQ(read(codex.path), "[other]\nb = 2\n");
    EXPECT_EQ(McpConnect::status(codex, Exe), State::NotConnected);
}

TEST(McpConnect, CodexCommandLookup)
{
    struct Case {
        std::string line;
        std::string exe;
        State state;
    };
    const std::vector<Case> cases = {
        {"command = \"/opt/\\u0041\"", "/opt/A", State::Connected},
        {"command = \"/opt/\\U0001F600\"", "/opt/\xF0\x9F\x98\x80", State::Connected},
        {"command = \"/opt/\\u00G1\"\ncommand = '/opt/A'", "/opt/A", State::NotConnected},
        {"command\t=\t'C:\\x\\u0041'", "C:\\x\\u0041", State::Connected},
        {"command = \"a\\\"b\\tc\"", "a\"b\tc", State::Connected},
        {"command = 'unclosed\ncommand = \"/opt/A\"", "/opt/A", State::Connected},
        {"commands = '/opt/A'", "/opt/A", State::NotConnected},
        {"command = '/opt/B'", "/opt/A", State::WrongPath},
    };
    const Target codex = target("codex");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        put(codex.path, "[mcp_servers.ostrel]\n" + c.line + "\n[other]\ncommand = '/opt/A'\n");
        EXPECT_EQ(McpConnect::status(codex, c.exe), c.state);
    }
}

TEST(McpConnect, CodexRefusals)
{
    const Target codex = target("codex");
    const std::string invalid = "a = \"\xff\"\n[mcp_servers.ostrel]\ncommand = 'x'\n";
    put(codex.path, invalid);
    const std::string text =
        codex.path + " isn't valid TOML, so Ostrel left it alone. Fix or remove that file, or add Ostrel by hand.";
    EXPECT_EQ(failure([&] { McpConnect::add(codex, Exe); }), text);
    EXPECT_EQ(failure([&] { McpConnect::remove(codex); }), text);
    EXPECT_EQ(read(codex.path), invalid);

    fs::remove(codex.path);
    EXPECT_EQ(failure([&] { McpConnect::add(codex, "/opt/it's/ostrel"); }),
              "The path to Ostrel contains an apostrophe, which Codex's settings file can't hold here. Add Ostrel by hand.");
    EXPECT_FALSE(fs::exists(codex.path));
}

TEST(McpConnect, WriteKeepsModeMakesOneBackupAndFollowsLinks)
{
    const Target cursor = target("cursor");
    const std::string first = "{\"a\": 1}";
    put(cursor.path, first, 0640);
    McpConnect::add(cursor, Exe);
    const std::string backup = cursor.path + McpConnect::backupSuffix;
    EXPECT_EQ(modeOf(cursor.path), 0640u);
    EXPECT_EQ(read(backup), first);
    EXPECT_EQ(modeOf(backup), 0640u);

    // The same content again: nothing is written.
    const auto inode = inodeOf(cursor.path);
    McpConnect::add(cursor, Exe);
    EXPECT_EQ(inodeOf(cursor.path), inode);
    // A later change never refreshes the backup.
    McpConnect::remove(cursor);
    EXPECT_EQ(read(backup), first);
    EXPECT_FALSE(fs::exists(cursor.path + ".ostrel-tmp"));

    // A link: the target file is replaced, the backup lies beside the link.
    const Target code = target("claude-code");
    const std::string real = home() + "/dotfiles/claude.json";
    put(real, "{}", 0600);
    fs::create_symlink(real, code.path);
    McpConnect::add(code, Exe);
    EXPECT_TRUE(fs::is_symlink(code.path));
    EXPECT_EQ(read(real), Fresh.substr(0, Fresh.size() - 1));
    EXPECT_EQ(read(code.path + McpConnect::backupSuffix), "{}");
    EXPECT_FALSE(fs::exists(real + McpConnect::backupSuffix));
}

// Each of the tools' files may be a FIFO (or a device) another program put there: reading one
// must neither wait for a writer nor take it for a missing file, and no change replaces it.
TEST(McpConnect, AToolFileThatIsNotARegularFileIsNeverWaitedOnNorReplaced)
{
    const std::string h = home();
    fs::create_directories(h + "/.cursor");
    fs::create_directories(h + "/.codex");
    struct Case {
        const char* name;
        std::string path;
        std::function<void()> steps;
    };
    const Case cases[] = {
        {"Claude Code's file", h + "/.claude.json",
         [&] {
             EXPECT_EQ(McpConnect::status(target("claude-code"), Exe), State::NotConnected);
             EXPECT_NE(failure([&] { McpConnect::add(target("claude-code"), Exe); }).find("isn't a regular file"),
                       std::string::npos);
             EXPECT_NE(failure([&] { McpConnect::remove(target("claude-code")); }).find("isn't a regular file"),
                       std::string::npos);
         }},
        {"Cursor's file", h + "/.cursor/mcp.json",
         [&] { EXPECT_NE(failure([&] { McpConnect::add(target("cursor"), Exe); }), "no failure"); }},
        {"Codex's file", h + "/.codex/config.toml",
         [&] { EXPECT_NE(failure([&] { McpConnect::add(target("codex"), Exe); }), "no failure"); }},
        {"Claude Code's instructions", ClaudeAlways::instructionsPath(h),
         [&] {
             EXPECT_FALSE(ClaudeAlways::isOn(h));
             EXPECT_NE(failure([&] { ClaudeAlways::turnOn(Exe, h, {}); }).find("isn't a regular file"), std::string::npos);
             EXPECT_NE(failure([&] { ClaudeAlways::disable({"Bash"}, h); }), "no failure");
         }},
        {"Claude Code's settings", ClaudeAlways::settingsPath(h),
         [&] {
             EXPECT_FALSE(ClaudeAlways::isOn(h));
             EXPECT_FALSE(ClaudeHookSettings::isInstalled(h));
             EXPECT_NE(failure([&] { ClaudeHookSettings::install(Exe, h); }).find("isn't a regular file"),
                       std::string::npos);
             EXPECT_NE(failure([&] { ClaudeHookSettings::remove(h); }), "no failure");
             EXPECT_NE(failure([&] { ClaudeAlways::turnOn(Exe, h, {}); }), "no failure");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::Fifo fifo(c.path);
        EXPECT_TRUE(fifo.returnsWithin(c.steps));
        EXPECT_TRUE(fs::is_fifo(c.path));
        EXPECT_FALSE(fs::exists(c.path + McpConnect::backupSuffix));
    }
}

TEST(McpConnect, AFailedRenameLeavesNoTemporaryFile)
{
    const std::string path = home() + "/folder-in-the-way";
    fs::create_directories(path + "/x");
    put(path + McpConnect::backupSuffix, "kept");
    EXPECT_EQ(failure([&] { McpConnect::write(path, asBytes("{}"), std::nullopt); }),
              "Ostrel couldn't write " + path + ": Is a directory.");
    EXPECT_FALSE(fs::exists(path + ".ostrel-tmp"));
    EXPECT_TRUE(fs::is_directory(path + "/x"));
    EXPECT_EQ(read(path + McpConnect::backupSuffix), "kept");
}
