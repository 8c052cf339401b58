#include "Ostrel/App/CommandLineModes.h"

#include "OstrelCrashReports/CrashReports.h"

#include <gtest/gtest.h>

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

// Which role a command line selects, in the order the switches are tested.
TEST(CommandLineModes, FirstMatchingSwitchDecides)
{
    struct Case { std::vector<std::string> args; const char* role; };
    const Case cases[] = {
        {{"ostrel", "--phone-prompt"}, "The phone prompt hook"},
        {{"ostrel", "--phone-test-prompt", "--mcp"}, "The phone test"},
        {{"ostrel", "--mcp", "--mcp-host"}, "The MCP server for command-line programs"},
        {{"ostrel", "--mcp"}, "The MCP server for AI tools"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        Captured captured;
        EXPECT_EQ(CommandLineModes::run(c.args, captured.console()), 1);
        EXPECT_EQ(captured.errors, std::string(c.role) + " is not available in this build.\n");
        EXPECT_EQ(captured.output, "");   // a helper's standard output stays its protocol's
    }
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
