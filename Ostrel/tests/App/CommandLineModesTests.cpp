#include "Ostrel/App/CommandLineModes.h"

#include "OstrelCrashReports/CrashReports.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "testsupport/Command.h"
#include "testsupport/McpSdkClient.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace ostrel::app;

namespace {

struct Captured {
    std::string output, errors;
    bool readInput = false;
    ModeConsole console()
    {
        return {[this](size_t) -> std::optional<std::string> { readInput = true; return std::string(); }, [this](std::string_view t) { output += t; },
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
    console.readInput = [](size_t) -> std::optional<std::string> { return std::string(R"({"hook_event_name":"Notification"})"); };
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

namespace {

struct HelperRun {
    std::string output;
    int status = -1;
    long peakKib = 0;       // the helper's peak resident memory
};

// An input made as it is written, so that this process holds none of it (a spawned child's
// peak memory counts this process's as it was when the child started).
struct Input {
    std::string head;
    char fill = ' ';
    size_t count = 0;
    std::string tail;
};

// The real executable in a helper mode, given `input` on standard input by a writer that stops
// when the helper stops reading.
HelperRun runHelper(const std::vector<std::string>& arguments, const Input& input)
{
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all{OSTREL_EXECUTABLE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, OSTREL_EXECUTABLE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::thread writer([fd = in[1], &input] {
        const auto put = [fd](std::string_view bytes) {
            while (!bytes.empty()) {
                const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
                if (wrote <= 0)
                    return false;       // the helper stopped reading (EPIPE)
                bytes.remove_prefix(static_cast<size_t>(wrote));
            }
            return true;
        };
        const std::string block(1 << 16, input.fill);
        bool open = put(input.head);
        for (size_t left = input.count; open && left > 0; left -= std::min(left, block.size()))
            open = put(std::string_view(block).substr(0, std::min(left, block.size())));
        if (open)
            put(input.tail);
        ::close(fd);
    });
    HelperRun run;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    writer.join();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKib = usage.ru_maxrss;
    return run;
}

} // namespace

// The helper modes read no more than their peer ever sends (git a few lines, the hook one
// control request of 4 MiB), then answer as for a refusal and end: tens of megabytes on
// standard input made a process of gigabytes.
TEST(CommandLineModes, HelperModesReadNoMoreThanTheirPeerEverSends)
{
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    ostrel::testsupport::TempDir folder{"ostrel-helper-input"};
    const std::string socket = (folder.path() / "control.sock").string();
    std::atomic<int> asked{0};
    const auto server = ostrel::core::ControlBridge::serve(
        socket, std::nullopt,
        [&](const std::string&, const ostrel::ai::JSONObject&, const ostrel::platform::CancelToken&) {
            ++asked;
            return ostrel::core::ControlBridge::Reply{true, R"({"decision":"allow"})"};
        },
        nullptr);
    ::setenv("OSTREL_CONTROL_SOCKET", socket.c_str(), 1);
    const std::string permission = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":")";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Input input;
    };
    const Case cases[] = {
        {"the hook, 40 MB of one event", {"--demo", "--phone-prompt"}, {permission, 'x', 40 << 20, "\"}}"}},
        {"the hook, 40 MB of spaces", {"--demo", "--phone-prompt"}, {"", ' ', 40 << 20, ""}},
        {"git, 40 MB of one line", {"--demo", "--git-credential", "get"},
         {"protocol=https\nhost=", 'a', 40 << 20, "\n\n"}},
    };
    const HelperRun small = runHelper({"--demo", "--git-credential", "get"}, {"protocol=https\nhost=example.com\n\n"});
    EXPECT_EQ(small.status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HelperRun run = runHelper(c.arguments, c.input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "");
        // At most the 4 MiB a hook may read over what a small request takes: nothing past the
        // limit is read, copied or parsed.
        EXPECT_LT(run.peakKib, small.peakKib + 32 * 1024) << "small request: " << small.peakKib << " KiB";
    }
    EXPECT_EQ(asked.load(), 0) << "a request past the limit went to the application";
    server->stop();
    ::unsetenv("OSTREL_CONTROL_SOCKET");
    std::signal(SIGPIPE, previous);
}
