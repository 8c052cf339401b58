#include "OstrelSessions/Sftp/ScpFallback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ostrel;
using namespace ostrel::sessions;

TEST(ScpFallback, BuildsQuotedListCommands)
{
    EXPECT_EQ(ScpFallback::buildListCommand("/"), "LC_ALL=C ls -lab -- '/'");
    EXPECT_EQ(ScpFallback::buildListCommand("/srv"), "LC_ALL=C ls -lab -- '/srv/'");
    EXPECT_EQ(ScpFallback::buildListCommand("/srv/"), "LC_ALL=C ls -lab -- '/srv/'");
    EXPECT_EQ(ScpFallback::buildListCommand("/my files/it's"), "LC_ALL=C ls -lab -- '/my files/it'\\''s/'");
    EXPECT_EQ(ScpFallback::buildListCommand("/srv", LsParser::Names::AsPrinted), "LC_ALL=C ls -la -- '/srv/'");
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
        ScpFallback fallback([&](const std::string& cmd, double t, const CancelToken&) {
            commands.push_back(cmd);
            limit = t;
            return c.result;
        });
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
    const std::string line = "-rw-r--r-- 1 u g 5 Jan  1  2020 a\\ b\n";
    for (const bool knowsEscapes : {false, true}) {
        SCOPED_TRACE(knowsEscapes ? "GNU ls" : "BusyBox ls");
        std::vector<std::string> commands;
        ScpFallback fallback([&](const std::string& cmd, double, const CancelToken&) {
            commands.push_back(cmd);
            if (cmd.find("/none/") != std::string::npos)
                return ExecResult{2, "", "ls: /none/: No such file or directory\n", false};
            if (!knowsEscapes && cmd.find("-lab") != std::string::npos)
                return ExecResult{1, "", "ls: invalid option -- 'b'\n", false};
            return ExecResult{0, line, "", false};
        });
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
    ScpFallback fallback([](const std::string&, double, const CancelToken&) { return ExecResult{}; });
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
