#include "Ostrel/App/CommandLineModes.h"

#include "OstrelCrashReports/CrashReports.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "testsupport/Command.h"
#include "testsupport/McpSdkClient.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

using namespace ostrel::app;

namespace {

struct Captured {
    std::string output, errors;
    bool readInput = false;
    ModeConsole console()
    {
        return {[this] { readInput = true; return std::string(); }, [this](std::string_view t) { output += t; },
                [this](std::string_view t) { errors += t; }};
    }
};

} // namespace

// Claude Code's hook mode, wherever the switch stands: the whole input read, the answer
// printed without a line feed after it, status 0 also when nothing answers.
TEST(CommandLineModes, ThePhonePromptHookAnswersClaudeCode)
{
    ostrel::testsupport::TempDir folder{"ostrel-hook"};
    const std::string socket = (folder.path() / "control.sock").string();
    std::mutex lock;
    std::vector<std::string> seen;
    const auto server = ostrel::core::ControlBridge::serve(
        socket, std::nullopt,
        [&](const std::string& name, const ostrel::ai::JSONObject& args, const ostrel::platform::CancelToken&) {
            std::lock_guard guard(lock);
            seen.push_back(name + " " + ostrel::ai::JSON(args).text());
            return ostrel::core::ControlBridge::Reply{true, name == "phone-permission" ? R"({"decision":"allow"})" : "Go on."};
        },
        nullptr);
    const auto hook = [&](const std::string& input) {
        return ostrel::testsupport::runCommand("printf %s " + ostrel::testsupport::shellQuote(input) + " | env OSTREL_CONTROL_SOCKET="
                                               + ostrel::testsupport::shellQuote(socket) + " "
                                               + ostrel::testsupport::shellQuote(OSTREL_EXECUTABLE)
                                               + " --demo --phone-prompt; echo \"|status=$?\"");
    };
    EXPECT_EQ(hook(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})").output,
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}|status=0)" "\n");
    EXPECT_EQ(hook(R"({"hook_event_name":"Stop","session_id":"s1"})").output,
              R"({"decision":"block","reason":"Go on."}|status=0)" "\n");
    EXPECT_EQ(hook("").output, "|status=0\n");
    EXPECT_EQ(hook("\xff\xfe").output, "|status=0\n");
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, (std::vector<std::string>{R"(phone-permission {"tool_name":"Bash","tool_input":{"command":"ls"}})",
                                                  R"(phone-messages {"event":"Stop","session_id":"s1"})"}));
    }
    server->stop();
    EXPECT_EQ(hook(R"({"hook_event_name":"PermissionRequest"})").output, "|status=0\n") << "nothing listening";

    // In process, through the mode table.
    Captured captured;
    ModeConsole console = captured.console();
    console.readAllInput = [] { return std::string(R"({"hook_event_name":"Notification"})"); };
    EXPECT_EQ(CommandLineModes::run({"ostrel", "--phone-prompt"}, console), 0);
    EXPECT_EQ(captured.output, "");
}

TEST(CommandLineModes, ThePhoneTestRefusesAKindItDoesNotKnow)
{
    Captured captured;
    EXPECT_EQ(CommandLineModes::run({"ostrel", "--phone-test-prompt", "--kind", "other"}, captured.console()), 2);
    EXPECT_EQ(captured.output, "--kind is allow, delete or claude.\n");
}

TEST(CommandLineModes, WindowedStartsMatchNoMode)
{
    const std::vector<std::vector<std::string>> starts = {
        {"ostrel"},
        {"ostrel", "--demo", "--native-host"},   // only the first argument selects the host
        {"ostrel", "--theme", "dark"},
        {"ostrel", "--Mcp", "--mcp=1"},          // whole, case-sensitive words only
    };
    for (const auto& args : starts) {
        Captured captured;
        EXPECT_EQ(CommandLineModes::run(args, captured.console()), std::nullopt);
        EXPECT_TRUE(captured.output.empty());
        EXPECT_FALSE(captured.readInput);
    }
}

// With no endpoint configured the event goes nowhere, but the mode still reports what would
// have left, scrubbed, and ends with status 0.
TEST(CommandLineModes, CrashReportTestPrintsWhatLeft)
{
    Captured captured;
    EXPECT_EQ(CommandLineModes::run({"ostrel", "--crash-report-test"}, captured.console()), 0);
    ostrel::crashreports::CrashReports::stop();
    EXPECT_EQ(captured.output.rfind("Sent one test report (event ", 0), 0u) << captured.output;
    EXPECT_NE(captured.output.find("release ostrel-linux@" OSTREL_VERSION ".\nThe message that left this "
                                   "computer: Crash report test from Ostrel " OSTREL_VERSION ": made-up file <path>"),
              std::string::npos)
        << captured.output;
    EXPECT_EQ(captured.output.back(), '\n');
    EXPECT_FALSE(captured.readInput);
}

// "--mcp-host" wins over "--mcp" and serves no tools; its messages arrive while the input stays
// open, and the mode ends with status 0 once the input ends.
TEST(CommandLineModes, McpHostServesTheConsoleAsAStream)
{
    std::vector<std::string> input{
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n",
    };
    Captured captured;
    ModeConsole console = captured.console();
    size_t next = 0;
    console.readSome = [&]() -> std::optional<std::string> {
        if (next == input.size())
            return std::nullopt;
        return input[next++];
    };
    EXPECT_EQ(CommandLineModes::run({"ostrel", "--mcp", "--mcp-host"}, console), 0);
    EXPECT_FALSE(captured.readInput);
    const auto newline = captured.output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const auto hello = ostrel::ai::JSON::parse(std::string_view(captured.output).substr(0, newline));
    const auto listed = ostrel::ai::JSON::parse(std::string_view(captured.output).substr(newline + 1, captured.output.size() - newline - 2));
    ASSERT_TRUE(hello && listed);
    EXPECT_EQ((*hello)["result"]["protocolVersion"].str(), "2025-06-18");
    EXPECT_EQ((*hello)["result"]["serverInfo"]["name"].str(), "ostrel");
    EXPECT_EQ((*hello)["result"]["serverInfo"]["version"].str(), "1.0");
    EXPECT_EQ((*hello)["result"]["instructions"].str(), "Ostrel's tools for the terminal session the user is looking at.");
    EXPECT_TRUE((*listed)["result"]["tools"].isArray());
    EXPECT_TRUE((*listed)["result"]["tools"].items().empty());
}

// The real executable in that mode under the official SDK client, with the log its variable names.
TEST(CommandLineModes, McpHostAnswersTheSdkClient)
{
    ostrel::testsupport::TempDir folder;
    const auto log = folder / "host.log";
    const auto drive = ostrel::testsupport::McpSdkClient::drive(
        R"([{"op":"ping"},{"op":"list"},{"op":"call","name":"open_session","arguments":{"local":true}}])",
        OSTREL_EXECUTABLE, {"--mcp-host"}, {{"OSTREL_MCP_LOG", log.string()}});
    ASSERT_EQ(drive.exitCode, 0);
    ASSERT_EQ(drive.lines.size(), 4u);
    const auto hello = ostrel::ai::JSON::parse(drive.lines[0]);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["handshake"]["server"]["name"].str(), "ostrel");
    EXPECT_TRUE(ostrel::ai::JSON::parse(drive.lines[1]).value()["ping"].isObject());
    EXPECT_TRUE(ostrel::ai::JSON::parse(drive.lines[2]).value()["tools"].items().empty());
    EXPECT_EQ(ostrel::ai::JSON::parse(drive.lines[3]).value()["code"].longValue(), -32602);
    std::ifstream logged(log);
    const std::string all((std::istreambuf_iterator<char>(logged)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(R"(in "initialize")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"(tool="open_session" error -32602)"), std::string::npos) << all;
}
