// Ostrel's hooks in copies of Claude Code's settings file in a temporary home: the written
// layout byte for byte, every file read back by Debian's python3 json, the person's own hooks
// and members around ours kept, and files that do not read left alone.

#include "OstrelAppCore/Control/McpConnect.h"
#include "OstrelAppCore/Phone/ClaudeHookSettings.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace ostrel;
namespace Hooks = core::ClaudeHookSettings;
namespace fs = std::filesystem;

namespace {

const std::string Exe = "/opt/Ostrel/ostrel";

struct Home {
    testsupport::TempDir dir{"ostrel-claude-home"};
    std::string home = dir.path().string();
    std::string path = Hooks::settingsPath(home);

    void write(const std::string& text) const
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    ino_t inode() const
    {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_ino;
    }
    // The file as Python's json reads it, written back with its keys in order, no spaces.
    std::string python() const
    {
        return testsupport::runCommand("/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1], "
                                       "encoding=\"utf-8\")), separators=(\",\",\":\"), ensure_ascii=False))' "
                                       + testsupport::shellQuote(path))
            .output;
    }
};

std::string hook(const std::string& command, int timeout)
{
    return R"({"type":"command","command":)" + command + R"(,"timeout":)" + std::to_string(timeout) + "}";
}

const std::string Ours = R"("\"/opt/Ostrel/ostrel\" --phone-prompt")";

} // namespace

TEST(ClaudeHookSettings, InstallWritesTheThreeEntriesInClaudeCodesLayout)
{
    Home h;
    EXPECT_FALSE(Hooks::isInstalled(h.home));
    Hooks::install(Exe, h.home);
    EXPECT_EQ(h.read(), R"({
  "hooks": {
    "PermissionRequest": [
      {
        "matcher": "*",
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/Ostrel/ostrel\" --phone-prompt",
            "timeout": 330
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/Ostrel/ostrel\" --phone-prompt",
            "timeout": 15
          }
        ]
      }
    ],
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "type": "command",
            "command": "\"/opt/Ostrel/ostrel\" --phone-prompt",
            "timeout": 15
          }
        ]
      }
    ]
  }
}
)");
    EXPECT_EQ(h.python(), R"({"hooks":{"PermissionRequest":[{"matcher":"*","hooks":[)" + hook(Ours, 330)
                              + R"(]}],"Stop":[{"hooks":[)" + hook(Ours, 15) + R"(]}],"UserPromptSubmit":[{"hooks":[)"
                              + hook(Ours, 15) + "]}]}}\n");
    EXPECT_EQ(Hooks::installedCommand(h.home), "\"/opt/Ostrel/ostrel\" --phone-prompt");
    EXPECT_TRUE(Hooks::isCurrent(Exe, h.home));

    // Again for the same executable: the same bytes, and the file not written at all.
    const std::string before = h.read();
    const ino_t inode = h.inode();
    Hooks::install(Exe, h.home);
    EXPECT_EQ(h.read(), before);
    EXPECT_EQ(h.inode(), inode);

    // The application moved: the old entries go, the new ones come, one per event.
    Hooks::install("/usr/local/bin/ostrel", h.home);
    EXPECT_FALSE(Hooks::isCurrent(Exe, h.home));
    EXPECT_TRUE(Hooks::isCurrent("/usr/local/bin/ostrel", h.home));
    EXPECT_EQ(h.read().find("/opt/Ostrel"), std::string::npos);
    const std::string moved = R"("\"/usr/local/bin/ostrel\" --phone-prompt")";
    EXPECT_EQ(h.python(), R"({"hooks":{"PermissionRequest":[{"matcher":"*","hooks":[)" + hook(moved, 330)
                              + R"(]}],"Stop":[{"hooks":[)" + hook(moved, 15) + R"(]}],"UserPromptSubmit":[{"hooks":[)"
                              + hook(moved, 15) + "]}]}}\n");

    // Removing the only hooks takes "hooks" out.
    Hooks::remove(h.home);
    EXPECT_EQ(h.read(), "{}\n");
    EXPECT_FALSE(Hooks::isInstalled(h.home));
}

TEST(ClaudeHookSettings, ThePersonsOwnHooksAndMembersStayAsTheyWere)
{
    Home h;
    h.write(R"x({"model": "opus", "hooks": {"PermissionRequest": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}],
 "PreToolUse": [{"hooks": [{"type": "command", "command": "lint.sh"}]}], "Stop": "odd", "UserPromptSubmit": []},
 "permissions": {"deny": ["Bash(rm:*)"]}})x");
    Hooks::install(Exe, h.home);
    EXPECT_EQ(h.python(), std::string(R"({"model":"opus","hooks":{"PermissionRequest":[{"matcher":"Bash","hooks":[{"type":"command","command":"audit.sh"}]},)")
                              + R"({"matcher":"*","hooks":[)" + hook(Ours, 330) + R"(]}],)"
                              + R"("PreToolUse":[{"hooks":[{"type":"command","command":"lint.sh"}]}],)"
                              + R"("Stop":[{"hooks":[)" + hook(Ours, 15) + R"(]}],)"
                              + R"("UserPromptSubmit":[{"hooks":[)" + hook(Ours, 15) + R"(]}]},)"
                              + R"x("permissions":{"deny":["Bash(rm:*)"]}})x" "\n");

    // One element holding the person's command and ours keeps the person's only; an event
    // left empty goes.
    h.write(R"({"hooks": {"PermissionRequest": [{"matcher": "*", "hooks": [{"type": "command", "command": "mine.sh"},
 {"type": "command", "command": "\"/old/ostrel\" --phone-prompt", "timeout": 330}]}, 7],
 "Stop": [{"hooks": [{"type": "command", "command": "my-own --phone-prompt wrapper"}]}]}, "theme": "dark"})");
    EXPECT_EQ(Hooks::installedCommand(h.home), "\"/old/ostrel\" --phone-prompt");
    Hooks::remove(h.home);
    EXPECT_EQ(h.python(),
              R"({"hooks":{"PermissionRequest":[{"matcher":"*","hooks":[{"type":"command","command":"mine.sh"}]},7]},"theme":"dark"})"
              "\n")
        << "a hook of the person's whose command holds the switch counts as ours";

    // A "hooks" member that is not an object is replaced by ours alone.
    h.write(R"({"hooks": "none", "after": 1})");
    EXPECT_FALSE(Hooks::isInstalled(h.home));
    Hooks::install(Exe, h.home);
    EXPECT_EQ(h.python(), R"({"hooks":{"PermissionRequest":[{"matcher":"*","hooks":[)" + hook(Ours, 330)
                              + R"(]}],"Stop":[{"hooks":[)" + hook(Ours, 15) + R"(]}],"UserPromptSubmit":[{"hooks":[)"
                              + hook(Ours, 15) + R"(]}]},"after":1})" "\n");

    // Only a PermissionRequest entry counts as installed.
    h.write(R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "\"/x\" --phone-prompt"}]}]}})");
    EXPECT_FALSE(Hooks::isInstalled(h.home));
}

TEST(ClaudeHookSettings, FilesThatDoNotReadAreLeftAlone)
{
    Home h;
    // Missing: remove writes nothing, install creates the folder and the file.
    Hooks::remove(h.home);
    EXPECT_FALSE(fs::exists(h.path));
    EXPECT_FALSE(Hooks::installedCommand(h.home));

    for (const std::string text : {"[1, 2]", "{\"hooks\": ", "\"text\""}) {
        SCOPED_TRACE(text);
        h.write(text);
        const std::string sentence = h.path + " isn't valid JSON, so Ostrel left it alone. Fix that file, then try again.";
        EXPECT_THROW(
            try { Hooks::install(Exe, h.home); } catch (const core::McpConnect::Failure& failure) {
                EXPECT_EQ(failure.message(), sentence);
                throw;
            },
            core::McpConnect::Failure);
        EXPECT_THROW(Hooks::remove(h.home), core::McpConnect::Failure);
        EXPECT_EQ(h.read(), text);
        EXPECT_FALSE(Hooks::isInstalled(h.home));
        EXPECT_FALSE(Hooks::isCurrent(Exe, h.home));
    }

    // A byte-order mark or only white space reads as an empty object; the mark is not written back.
    for (const std::string text : {"\xEF\xBB\xBF{\"a\": 1}", " \n\t\n"}) {
        h.write(text);
        Hooks::install(Exe, h.home);
        EXPECT_EQ(h.read().substr(0, 1), "{");
        EXPECT_TRUE(Hooks::isCurrent(Exe, h.home));
    }
}

TEST(ClaudeHookSettings, TheCommandEscapesWhatTheShellWouldRead)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/Ostrel/ostrel", R"("/opt/Ostrel/ostrel" --phone-prompt)"},
        {"/home/ann/My Apps/ostrel", R"("/home/ann/My Apps/ostrel" --phone-prompt)"},
        {"/tmp/a$b\"c\\d`e'f", R"("/tmp/a\$b\"c\\d\`e'f" --phone-prompt)"},
    };
    for (const auto& [exe, expected] : cases)
        EXPECT_EQ(Hooks::command(exe), expected);

    // The command runs the program named, through the shell Claude Code starts it with.
    testsupport::TempDir dir{"ostrel-hook-exe"};
    const std::string exe = (dir.path() / "o$t \"r`e\\l").string();
    std::ofstream(exe) << "#!/bin/sh\necho \"ran $1\"\n";
    fs::permissions(exe, fs::perms::owner_all);
    EXPECT_EQ(testsupport::runCommand("/bin/sh -c " + testsupport::shellQuote(Hooks::command(exe))).output, "ran --phone-prompt\n");
}
