// Claude Code's always-use mode on real copies of its two files in the test's home: the
// person's own rules and text around ours survive byte for byte, and turning the mode off
// takes out only what turning it on added.
#include "OstrelAppCore/Control/ClaudeAlways.h"

#include "OstrelAppCore/Control/McpConnect.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include "testsupport/Command.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ostrel;
using namespace ostrel::core;
namespace fs = std::filesystem;

namespace {

const std::string Exe = "/opt/ostrel/bin/ostrel";

struct Claude {
    std::string home = platform::Paths::home().string();
    std::string md = ClaudeAlways::instructionsPath(home);
    std::string settings = ClaudeAlways::settingsPath(home);

    void put(const std::string& path, const std::string& text) const
    {
        fs::create_directories(fs::path(path).parent_path());
        platform::Files::writeAtomic(path, text);
    }
    static std::string read(const std::string& path)
    {
        return platform::Files::readText(path).value_or("<missing>");
    }
};

const std::string DenyBash = "{\n  \"permissions\": {\n    \"deny\": [\n      \"Bash\"\n    ]\n  }\n}\n";

std::string failure(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// Python's json module on the file: the "permissions"."deny" list, one rule a line.
std::string pythonDeny(const std::string& path)
{
    const auto result = testsupport::runCommand(
        "/usr/bin/python3 -c 'import json,sys; print(\"\\n\".join(json.load(open(sys.argv[1]))"
        ".get(\"permissions\", {}).get(\"deny\", [])))' " +
        testsupport::shellQuote(path));
    return result.exitCode == 0 ? result.output : "<unreadable>";
}

} // namespace

TEST(ClaudeAlways, TheBlockIsTheInstructionBetweenItsMarkers)
{
    EXPECT_EQ(ClaudeAlways::startMarker.size(), 33u);
    EXPECT_EQ(ClaudeAlways::endMarker.size(), 34u);
    // The text says "this computer" where it would name another platform's machine.
    EXPECT_EQ(ClaudeAlways::instruction.size(), 420u);
    EXPECT_EQ(ClaudeAlways::block().size(), 490u);
    EXPECT_EQ(ClaudeAlways::instruction.find('\n'), std::string("# Commands go through Ostrel").size());
}

TEST(ClaudeAlways, OnAndOffAroundThePersonsOwnText)
{
    struct Case {
        const char* name;
        std::optional<std::string> before;   // CLAUDE.md; none: missing
        std::string on;
        std::string off;
    };
    const std::string b = ClaudeAlways::block();
    const std::vector<Case> cases = {
        {"missing", std::nullopt, b, ""},
        {"one line", "my notes\n", "my notes\n\n" + b, "my notes\n"},
        {"CR LF kept", "notes\r\n", "notes\r\n\n\n" + b, "notes\r\n\n"},
        {"block already there", "top\n\n" + b + "\nbottom\n", "top\n\nbottom\n\n" + b, "top\n\nbottom\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Claude claude;
        fs::remove_all(ClaudeAlways::folder(claude.home));
        if (c.before)
            claude.put(claude.md, *c.before);
        EXPECT_EQ(ClaudeAlways::enable(claude.home), std::vector<std::string>{"Bash"});
        EXPECT_EQ(Claude::read(claude.md), c.on);
        EXPECT_EQ(Claude::read(claude.settings), DenyBash);
        EXPECT_EQ(pythonDeny(claude.settings), "Bash\n");
        EXPECT_TRUE(ClaudeAlways::isOn(claude.home));
        ClaudeAlways::disable({"Bash"}, claude.home);
        EXPECT_EQ(Claude::read(claude.md), c.off);
        // "deny" went, and "permissions" with it when nothing else was in it.
        EXPECT_EQ(Claude::read(claude.settings), "{}\n");
        EXPECT_FALSE(ClaudeAlways::isOn(claude.home));
    }
}

TEST(ClaudeAlways, WithoutCutsTheMarkedBlock)
{
    const std::string start(ClaudeAlways::startMarker), end(ClaudeAlways::endMarker);
    EXPECT_EQ(ClaudeAlways::without("a\n\n" + start + "\nx\n" + end + "\r\n\n\r\nb"), "a\n\nb");
    EXPECT_EQ(ClaudeAlways::without("a\n" + start + "\nno end marker\n"), "a");
    EXPECT_EQ(ClaudeAlways::without(start + "\n" + end + "\n\rrest"), "\rrest");
    EXPECT_EQ(ClaudeAlways::without("no block\n"), "no block\n");
    EXPECT_EQ(ClaudeAlways::trimmedEnd("a\n\r\n"), "a\n\r\n");
    EXPECT_EQ(ClaudeAlways::trimmedEnd("a\n\n\r"), "a");
}

TEST(ClaudeAlways, ThePersonsRulesStay)
{
    Claude claude;
    const std::string own =
        "{\n  \"model\": \"x\",\n  \"permissions\": {\"allow\": [\"Read\"], \"deny\": [\"Bash\", \"WebFetch\"]}\n}";
    claude.put(claude.settings, own);
    // "Bash" was the person's already: nothing to add, and turning off keeps it.
    EXPECT_EQ(ClaudeAlways::turnOn(Exe, claude.home, {}), std::vector<std::string>{});
    EXPECT_EQ(Claude::read(claude.settings), own);
    EXPECT_TRUE(ClaudeAlways::isOn(claude.home));
    ClaudeAlways::disable({}, claude.home);
    EXPECT_EQ(Claude::read(claude.settings), own);
    EXPECT_EQ(Claude::read(claude.md), "");

    // Twice in the list and ours: both go; the person's other rule and members stay in order.
    claude.put(claude.settings, R"({"model": "x", "permissions": {"deny": ["Bash", "WebFetch", "Bash"], "ask": []}})");
    ClaudeAlways::disable({"Bash"}, claude.home);
    EXPECT_EQ(Claude::read(claude.settings),
              "{\n  \"model\": \"x\",\n  \"permissions\": {\n    \"deny\": [\n      \"WebFetch\"\n    ],\n"
              "    \"ask\": []\n  }\n}\n");

    // The person took "Bash" out while the block stayed: the mode is off.
    ClaudeAlways::enable(claude.home);
    claude.put(claude.settings, R"({"permissions": {"deny": []}})");
    EXPECT_FALSE(ClaudeAlways::isOn(claude.home));
}

TEST(ClaudeAlways, SettingsFileForms)
{
    Claude claude;
    for (const std::string& blank : {std::string(""), std::string(" \n\t\n")}) {
        claude.put(claude.settings, blank);
        EXPECT_TRUE(ClaudeAlways::readSettings(claude.home).members.empty());
    }
    // A byte-order mark is read and not written back; control characters are escaped.
    claude.put(claude.settings, "\xEF\xBB\xBF{\"n\": 1.50, \"t\": \"a\\u0001/\xC3\xA9\", \"z\": null}");
    ClaudeAlways::enable(claude.home);
    EXPECT_EQ(Claude::read(claude.settings),
              "{\n  \"n\": 1.50,\n  \"t\": \"a\\u0001/\xC3\xA9\",\n  \"z\": null,\n  \"permissions\": {\n    \"deny\": [\n"
              "      \"Bash\"\n    ]\n  }\n}\n");

    // A list: refused with the path first, and neither file changes.
    fs::remove_all(ClaudeAlways::folder(claude.home));
    claude.put(claude.settings, "[1]");
    const std::string text =
        claude.settings + " isn't valid JSON, so Ostrel left it alone. Fix that file, then try again.";
    EXPECT_EQ(failure([&] { ClaudeAlways::enable(claude.home); }), text);
    EXPECT_EQ(failure([&] { ClaudeAlways::disable({"Bash"}, claude.home); }), text);
    EXPECT_EQ(Claude::read(claude.settings), "[1]");
    EXPECT_FALSE(fs::exists(claude.md));
    EXPECT_FALSE(ClaudeAlways::isOn(claude.home));
}

TEST(ClaudeAlways, TurnOnRegistersTheServerFirst)
{
    Claude claude;
    const auto code = McpConnect::targets(claude.home).front();
    EXPECT_EQ(ClaudeAlways::turnOn(Exe, claude.home, {"Other"}), (std::vector<std::string>{"Other", "Bash"}));
    EXPECT_EQ(McpConnect::status(McpConnect::targets(claude.home).front(), Exe), McpConnect::State::Connected);
    // Twice: nothing changes and nothing repeats.
    EXPECT_EQ(ClaudeAlways::turnOn(Exe, claude.home, {"Bash"}), std::vector<std::string>{"Bash"});

    // Registration fails: nothing else is touched.
    fs::remove_all(ClaudeAlways::folder(claude.home));
    claude.put(code.path, "not json");
    EXPECT_NE(failure([&] { ClaudeAlways::turnOn(Exe, claude.home, {}); }).find("isn't valid JSON"), std::string::npos);
    EXPECT_FALSE(fs::exists(claude.settings));
    EXPECT_FALSE(fs::exists(claude.md));
}

TEST(ClaudeAlways, AskOnlyOnceAndOnlyWhenItCanHelp)
{
    Claude claude;
    EXPECT_FALSE(ClaudeAlways::claudeCodeFound(claude.home));
    EXPECT_FALSE(ClaudeAlways::shouldAsk(false, true, claude.home));
    fs::create_directories(ClaudeAlways::folder(claude.home));
    EXPECT_TRUE(ClaudeAlways::claudeCodeFound(claude.home));
    EXPECT_TRUE(ClaudeAlways::shouldAsk(false, true, claude.home));
    EXPECT_FALSE(ClaudeAlways::shouldAsk(true, true, claude.home));
    EXPECT_FALSE(ClaudeAlways::shouldAsk(false, false, claude.home));
    ClaudeAlways::enable(claude.home);
    EXPECT_FALSE(ClaudeAlways::shouldAsk(false, true, claude.home));
}
