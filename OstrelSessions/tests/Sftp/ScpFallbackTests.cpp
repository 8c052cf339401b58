#include "OstrelSessions/Sftp/ScpFallback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ostrel;
using namespace ostrel::sessions;

namespace {
// A server whose login shell is a POSIX one.
const ScpFallback::Rules posix = [](const CancelToken&) { return ostrel::platform::ShellRules::posix; };
} // namespace

TEST(ScpFallback, BuildsQuotedListCommands)
{
    using ostrel::platform::ShellRules;
    const auto list = [](const char* path, ShellRules rules, LsParser::Names names = LsParser::Names::Escaped) {
        const auto line = ScpFallback::buildListCommand(path, rules, names);
        return line ? std::optional(line->str()) : std::nullopt;
    };
    EXPECT_EQ(list("/", ShellRules::posix), "LC_ALL=C ls -lab -- '/'");
    EXPECT_EQ(list("/srv", ShellRules::posix), "LC_ALL=C ls -lab -- '/srv/'");
    EXPECT_EQ(list("/srv/", ShellRules::posix), "LC_ALL=C ls -lab -- '/srv/'");
    EXPECT_EQ(list("/my files/it's", ShellRules::posix), "LC_ALL=C ls -lab -- '/my files/it'\\''s/'");
    EXPECT_EQ(list("/srv", ShellRules::posix, LsParser::Names::AsPrinted), "LC_ALL=C ls -la -- '/srv/'");
    // A login shell that reads sh's lines otherwise hands this one to sh; one of unknown rules
    // gets plain names only.
    EXPECT_EQ(list("/srv", ShellRules::csh), "sh -c 'LC_ALL=C ls -lab -- '\\''/srv/'\\'''");
    EXPECT_EQ(list("/srv", ShellRules::unknown), "LC_ALL=C ls -lab -- '/srv/'");
    EXPECT_EQ(list("/it's", ShellRules::unknown), std::nullopt);
}

TEST(ScpFallback, ListingOutcomes)
{
    struct Case {
        const char* name;
        ExecResult result;
        std::optional<std::string> error;    // absent: lists one entry
        std::vector<std::string> commands;
    };
    const std::string line = "-rw-r--r-- 1 u g 5 Jan  1  2020 f\n";
    const std::string escaped = "LC_ALL=C ls -lab -- '/srv/'", plain = "LC_ALL=C ls -la -- '/srv/'";
    const Case cases[] = {
        {"ok", {0, line, "", false}, std::nullopt, {escaped}},
        {"status 1 with entries", {1, line, "ls: x: denied", false}, std::nullopt, {escaped}},
        // Asked again as printed, in case the `ls` knows no -b; that fails alike.
        {"status 2, no output", {2, "", "ls: cannot access '/srv/': No such file\n", false},
         "Cannot list '/srv': ls: cannot access '/srv/': No such file", {escaped, plain}},
        {"no status, no output", {std::nullopt, "", "", false}, "Cannot list '/srv': ", {escaped, plain}},
        {"timed out", {0, line, "", true}, "Listing '/srv' timed out.", {escaped}},
        // A listing cut at the command's output limit is not shown as the whole folder.
        {"cut short", {0, line, "", false, true}, "The folder on the server has more entries than Ostrel can list.",
         {escaped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> commands;
        double limit = 0;
        ScpFallback fallback(
            [&](const ostrel::platform::ShellLine& cmd, double t, const CancelToken&) {
                commands.push_back(cmd.str());
                limit = t;
                return c.result;
            },
            posix);
        if (c.error) {
            try {
                fallback.list("/srv");
                ADD_FAILURE();
            } catch (const RemoteFileError& e) {
                EXPECT_EQ(e.message(), *c.error);
                EXPECT_FALSE(e.notFound());
            }
        } else {
            const auto entries = fallback.list("/srv");
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].fullPath, "/srv/f");
        }
        EXPECT_EQ(commands, c.commands);
        EXPECT_EQ(limit, 30);
    }
}

// An `ls` without -b (BusyBox's) lists names as printed, from its first refusal on; one that
// listed escaped names once is not asked again plainly when a folder cannot be listed.
TEST(ScpFallback, ListsAsPrintedWhereLsHasNoEscapes)
{
    const std::string listing = "-rw-r--r-- 1 u g 5 Jan  1  2020 a\\ b\n";
    for (const bool knowsEscapes : {false, true}) {
        SCOPED_TRACE(knowsEscapes ? "GNU ls" : "BusyBox ls");
        std::vector<std::string> commands;
        ScpFallback fallback([&](const ostrel::platform::ShellLine& line, double, const CancelToken&) {
            const std::string cmd = line.str();
            commands.push_back(cmd);
            if (cmd.find("/none/") != std::string::npos)
                return ExecResult{2, "", "ls: /none/: No such file or directory\n", false};
            if (!knowsEscapes && cmd.find("-lab") != std::string::npos)
                return ExecResult{1, "", "ls: invalid option -- 'b'\n", false};
            return ExecResult{0, listing, "", false};
        }, posix);
        const auto entries = fallback.list("/srv");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].fullPath, knowsEscapes ? "/srv/a b" : "/srv/a\\ b");
        EXPECT_THROW(fallback.list("/none"), RemoteFileError);
        const std::string form = knowsEscapes ? "-lab" : "-la";
        EXPECT_EQ(commands.back(), "LC_ALL=C ls " + form + " -- '/none/'");
        EXPECT_EQ(commands.size(), knowsEscapes ? 2u : 3u);
    }
}

// Refused before the local file is touched: an existing one keeps its content.
TEST(ScpFallback, ListingOnlyInstanceRefusesTransfersAndLeavesTheLocalFile)
{
    ScpFallback fallback([](const ostrel::platform::ShellLine&, double, const CancelToken&) { return ExecResult{}; }, posix);
    const std::string local = std::string(getenv("HOME")) + "/opened";
    std::ofstream(local) << "kept";
    const char* message =
        "This instance was made for listing only; get one from SshConnection.openScpFallback() to transfer files.";
    try {
        fallback.downloadToFile("/x", local);
        FAIL();
    } catch (const RemoteFileError& e) {
        EXPECT_EQ(e.message(), message);
    }
    std::ifstream in(local);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
    DataByteSource source(toBytes("abc"));
    EXPECT_THROW(fallback.upload(source, 3, "/x"), RemoteFileError);
    EXPECT_THROW(fallback.uploadFile(std::string(getenv("HOME")) + "/none", "/x"), RemoteFileError);
}
