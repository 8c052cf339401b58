#include "OstrelSessions/Sftp/ScpFallback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ostrel;
using namespace ostrel::sessions;

TEST(ScpFallback, BuildsQuotedListCommands)
{
    EXPECT_EQ(ScpFallback::buildListCommand("/"), "LC_ALL=C ls -la -- '/'");
    EXPECT_EQ(ScpFallback::buildListCommand("/srv"), "LC_ALL=C ls -la -- '/srv/'");
    EXPECT_EQ(ScpFallback::buildListCommand("/srv/"), "LC_ALL=C ls -la -- '/srv/'");
    EXPECT_EQ(ScpFallback::buildListCommand("/my files/it's"), "LC_ALL=C ls -la -- '/my files/it'\\''s/'");
}

TEST(ScpFallback, ListingOutcomes)
{
    struct Case {
        const char* name;
        ExecResult result;
        std::optional<std::string> error;    // absent: lists one entry
    };
    const std::string line = "-rw-r--r-- 1 u g 5 Jan  1  2020 f\n";
    const Case cases[] = {
        {"ok", {0, line, "", false}, std::nullopt},
        {"status 1 with entries", {1, line, "ls: x: denied", false}, std::nullopt},
        {"status 2, no output", {2, "", "ls: cannot access '/srv/': No such file\n", false},
         "Cannot list '/srv': ls: cannot access '/srv/': No such file"},
        {"no status, no output", {std::nullopt, "", "", false}, "Cannot list '/srv': "},
        {"timed out", {0, line, "", true}, "Listing '/srv' timed out."},
        // A listing cut at the command's output limit is not shown as the whole folder.
        {"cut short", {0, line, "", false, true}, "The folder on the server has more entries than Ostrel can list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command;
        double limit = 0;
        ScpFallback fallback([&](const std::string& cmd, double t) {
            command = cmd;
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
        EXPECT_EQ(command, "LC_ALL=C ls -la -- '/srv/'");
        EXPECT_EQ(limit, 30);
    }
}

// Refused before the local file is touched: an existing one keeps its content.
TEST(ScpFallback, ListingOnlyInstanceRefusesTransfersAndLeavesTheLocalFile)
{
    ScpFallback fallback([](const std::string&, double) { return ExecResult{}; });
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
