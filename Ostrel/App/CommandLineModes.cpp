#include "Ostrel/App/CommandLineModes.h"

#include "OstrelAppCore/Guide/HostRegistration.h"
#include "OstrelAppCore/Guide/NativeHost.h"
#include "OstrelAppCore/Phone/ClaudeHook.h"
#include "OstrelAppCore/Phone/PhoneTest.h"
#include "OstrelAppCore/Settings/AppSettings.h"
#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelCrashReports/CrashReports.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"
#include "OstrelGit/GitCredential.h"
#include "OstrelAI/Mcp/McpServer.h"
#include "OstrelAI/Cli/SubscriptionCli.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/ControlTools.h"
#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace ostrel::app {

namespace {

using Arguments = std::vector<std::string>;

bool has(const Arguments& arguments, std::string_view name)
{
    return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

// Sends one made-up failure past the limits and prints what left the computer.
int crashReportTest(const Arguments&, const ModeConsole& console)
{
    core::ErrorReports::setVersion(OSTREL_VERSION);
    core::AppSettings settings;
    console.write(crashreports::CrashReports::sendTest(OSTREL_VERSION, settings.crashReportId(), false) + "\n");
    return 0;
}

// git writes a few short lines to a credential helper; what is past this is no request of git's.
constexpr size_t GitInputLimit = 64 * 1024;

// git's credential helper: only "get" reads git's input and asks the application; the status
// is always success and nothing but the answer is printed, so git falls back quietly, as it
// does for an input too long to be git's.
int gitCredential(const Arguments& arguments, const ModeConsole& console)
{
    const auto at = std::find(arguments.begin(), arguments.end(), "--git-credential");
    const std::string action = at + 1 < arguments.end() ? *(at + 1) : std::string();
    std::string input;
    if (action == "get") {
        const std::optional<std::string> read = console.readInput(GitInputLimit);
        if (!read)
            return 0;
        input = platform::Text::repairUtf8(*read);
    }
    const auto result = git::GitCredentialBridge::runHelper(action, input);
    if (!result.output.empty())
        console.write(result.output);
    return 0;
}

// Claude Code's phone hook: its event on standard input, the answer on standard output. Every
// failure prints nothing and ends with status 0, which leaves the decision to Claude Code; so
// does an event too large to go to the application in one control request, which is not read
// past that.
int phonePrompt(const Arguments&, const ModeConsole& console)
{
    try {
        const std::optional<std::string> read = console.readInput(core::ControlBridge::requestLimit);
        if (!read)
            return 0;
        const std::string input = platform::Text::repairUtf8(*read);
        if (const auto output = core::ClaudeHook::answer(input, std::nullopt))
            console.write(*output);
    } catch (...) {
        // Nothing printed.
    }
    return 0;
}

// Writes or removes this user's browser host manifests; removing wins when both are asked.
int guideRegistration(const Arguments& arguments, const ModeConsole& console)
{
    const auto registration = core::HostRegistration::forThisUser();
    const auto result = has(arguments, "--unregister-guide-host") ? registration.unregisterHost()
                                                                  : registration.registerHost();
    console.write(core::HostRegistration::report(result) + "\n");
    return result.outcome == core::HostRegistration::Outcome::Failed ? 1 : 0;
}

// Serves MCP on the console from a worker of the shared pool while this thread waits, so the
// server never needs the main thread.
int serveMcp(const ai::AiToolList& tools, const ai::McpServerOptions& options, const ModeConsole& console)
{
    const ai::McpStreams streams{console.readSome, console.write};
    platform::TaskPool::shared().run([&] { ai::McpStdioServer::serve(tools, options, streams); }).get();
    return 0;
}

int mcpHost(const Arguments&, const ModeConsole& console)
{
    const char* log = std::getenv(std::string(ai::SubscriptionCli::mcpLogVariable).c_str());
    return serveMcp({}, ai::McpServerOptions::withLog(log ? std::optional<std::string>(log) : std::nullopt), console);
}

// The server outside AI tools start: every tool forwards to the running application.
int mcp(const Arguments&, const ModeConsole& console)
{
    ai::McpServerOptions options = ai::McpServerOptions::withLog(std::nullopt);
    options.name = std::string(core::ControlTools::serverName);
    options.instructions = std::string(core::ControlTools::instructions);
    return serveMcp(core::ControlTools::all(std::nullopt), options, console);
}

struct Mode {
    bool (*matches)(const Arguments&);
    int (*run)(const Arguments&, const ModeConsole&);
};

// In the order the switches are tested; the first match decides.
const Mode Modes[] = {
    {[](const Arguments& a) { return core::NativeHost::isHostStart(a); },
     [](const Arguments& a, const ModeConsole&) { return core::NativeHost::runOnConsole(a); }},
    {[](const Arguments& a) { return has(a, "--register-guide-host") || has(a, "--unregister-guide-host"); },
     guideRegistration},
    {[](const Arguments& a) { return has(a, "--git-credential"); },
     gitCredential},
    {[](const Arguments& a) { return has(a, core::ClaudeHook::switchName); }, phonePrompt},
    {[](const Arguments& a) { return has(a, "--phone-test-prompt"); },
     [](const Arguments& a, const ModeConsole& c) {
         return core::PhoneTest::run(a, [&c](const std::string& line) { c.write(line + "\n"); }, std::nullopt, 360);
     }},
    {[](const Arguments& a) { return has(a, "--crash-report-test"); }, crashReportTest},
    {[](const Arguments& a) { return has(a, "--mcp-host"); }, mcpHost},
    {[](const Arguments& a) { return has(a, "--mcp"); }, mcp},
};

} // namespace

namespace {

} // namespace

ModeConsole ModeConsole::standard()
{
    return {
        [](size_t most) -> std::optional<std::string> {
            std::string input;
            char buffer[65536];
            for (;;) {
                const size_t room = std::min(sizeof buffer, most + 1 - input.size());
                const ssize_t got = ::read(STDIN_FILENO, buffer, room);
                if (got > 0) {
                    input.append(buffer, static_cast<size_t>(got));
                    if (input.size() > most)
                        return std::nullopt;
                } else if (got == 0 || errno != EINTR) {
                    return input;
                }
            }
        },
        [](std::string_view text) { platform::Files::writeAll(STDOUT_FILENO, text); },
        [](std::string_view text) { platform::Files::writeAll(STDERR_FILENO, text); },
        ai::McpStreams::standard().read,
    };
}

std::optional<int> CommandLineModes::run(const std::vector<std::string>& arguments, const ModeConsole& console)
{
    for (const Mode& mode : Modes) {
        if (mode.matches(arguments))
            return mode.run(arguments, console);
    }
    return std::nullopt;
}

} // namespace ostrel::app
