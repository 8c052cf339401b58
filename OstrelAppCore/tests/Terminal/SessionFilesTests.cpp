#include "OstrelAppCore/Terminal/SessionFiles.h"

#include "testsupport/SmallDisk.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace ostrel::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SessionFiles, SafeNamesAndExclusiveCreation)
{
    const auto at = std::chrono::system_clock::now();
    EXPECT_EQ(SessionFiles::fileName("web/db:prod", "cast", at).rfind("web_db_prod-", 0), 0u);
    EXPECT_EQ(SessionFiles::fileName("a\r\nb\u2028c", "log", at).rfind("a_b_c-", 0), 0u);
    EXPECT_EQ(SessionFiles::fileName("", "log", at).rfind("session-", 0), 0u);
    const std::string name = SessionFiles::fileName("x", "cast", at);
    EXPECT_EQ(name.size(), std::string("x-yyyyMMdd-HHmmss.cast").size());

    const fs::path folder = SessionFiles::folder("recordings");
    EXPECT_EQ(folder, ostrel::platform::Paths::sessionsFolder() / "recordings");
    EXPECT_EQ(ostrel::platform::Files::modeOf(folder), 0700u);

    auto first = SessionFiles::createNew(folder, "pane", "cast", at);
    auto second = SessionFiles::createNew(folder, "pane", "cast", at);
    EXPECT_EQ(first.path.filename(), SessionFiles::fileName("pane", "cast", at));
    EXPECT_EQ(second.path.filename().string(), SessionFiles::fileName("pane", "cast", at).substr(0, name.size() - 5 + 3) + "-2.cast");
    EXPECT_EQ(ostrel::platform::Files::modeOf(second.path), 0600u);
    ::close(first.fd);
    ::close(second.fd);

    // A planted link is never followed.
    fs::create_symlink("/etc/passwd-none", folder / SessionFiles::fileName("link", "log", at));
    const auto third = SessionFiles::createNew(folder, "link", "log", at);
    EXPECT_NE(third.path.filename(), SessionFiles::fileName("link", "log", at));
    ::close(third.fd);
}

TEST(SessionFiles, HostileClientNamesStillMakeWholeFiles)
{
    const auto at = std::chrono::system_clock::now();
    const std::string suffix = SessionFiles::fileName("", "cast", at).substr(std::string("session").size());
    const std::string longName = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');   // é crosses byte 200
    struct Case {
        const char* name;
        std::string client;
        std::string stem;
    };
    const Case cases[] = {
        {"NUL byte", std::string("db\0evil", 7), "db_evil"},
        {"tab, escape and delete", "a\tb\x1b[2Jc\x7f", "a_b_[2Jc_"},
        {"C1 control", "a\xC2\x85" "b\xC2\x9B" "c", "a_b_c"},
        {"long name cut on a character boundary", longName, std::string(199, 'a')},
        {"long plain name", std::string(300, 'n'), std::string(200, 'n')},
    };
    const fs::path folder = SessionFiles::folder("recordings");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionFiles::fileName(c.client, "cast", at), c.stem + suffix);
        const auto created = SessionFiles::createNew(folder, c.client, "cast", at);
        EXPECT_EQ(created.path.filename().string(), c.stem + suffix);
        ::close(created.fd);
    }
}

TEST(CastWriter, EventTimesAndEscapes)
{
    EXPECT_EQ(CastWriter::event(1.5, "a"), R"([1.5,"o","a"])");
    EXPECT_EQ(CastWriter::event(2.0, ""), R"([2,"o",""])");
    EXPECT_EQ(CastWriter::event(0.00004, "x"), R"([0,"o","x"])");
    EXPECT_EQ(CastWriter::event(12.34567, "x"), R"([12.3457,"o","x"])");
    EXPECT_EQ(CastWriter::event(0.00005, "x"), R"([0.0001,"o","x"])");
    EXPECT_EQ(CastWriter::event(0, "\x1b[1m\"\\\t\r\n\x7f\u00e9"), R"([0,"o","\u001B[1m\"\\\t\r\n\u007F)" "\u00e9\"]");
    EXPECT_EQ(CastWriter::header(80, 24, 1700000000, "web \"1\""),
              R"({"version":2,"width":80,"height":24,"timestamp":1700000000,"title":"web \"1\""})");
}

// A recording or log on a full disk, or one a server has filled to its bound, stops with one
// sentence (a failed write used to be dropped without a word, and the file ended short); what
// it kept is its last whole piece, so a recording still plays to its end.
TEST(SessionFile, AFullDiskOrTheBoundStopsItWithOneSentenceAndWholePieces)
{
    {
        const auto created = SessionFiles::createNew(SessionFiles::folder("logs"), "tab", "log",
                                                     std::chrono::system_clock::now());
        SessionFile file(created.fd, created.path, "log");
        EXPECT_EQ(file.append("0123456789", 20), std::nullopt);
        const auto stopped = file.append("0123456789!", 20);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(*stopped, "The log " + created.path.string() + " reached 20 bytes, so Ostrel stopped writing it; what it "
                                                                  "holds is kept. Start a new log to go on.");
        EXPECT_EQ(file.append("more", 20), std::nullopt) << "said once";
        EXPECT_EQ(ostrel::platform::Files::readText(created.path), "0123456789");
    }
    if (!ostrel::testsupport::SmallDisk::available())
        GTEST_SKIP() << "no small disk can be mounted here (needs root)";
    ostrel::testsupport::SmallDisk disk(64 * 1024);
    const auto created = SessionFiles::createNew(SessionFiles::folder("recordings", disk.path()), "tab", "cast",
                                                 std::chrono::system_clock::now());
    auto now = std::chrono::system_clock::now();
    CastWriter writer(created.fd, created.path, 80, 24, "tab", [&] { return now; });
    const std::string batch(1000, 'x');
    std::optional<std::string> stopped;
    int pieces = 0;
    while (!stopped && pieces < 1000) {
        stopped = writer.output(batch);
        ++pieces;
    }
    ASSERT_TRUE(stopped) << "the disk never filled";
    EXPECT_EQ(*stopped, "Ostrel couldn't write more of the recording " + created.path.string()
                            + ": its disk is full. It stopped there; what it wrote before is kept.");
    EXPECT_EQ(writer.output(batch), std::nullopt);
    const auto text = ostrel::platform::Files::readText(created.path).value_or("");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), pieces) << "the header and each whole piece";
}

TEST(CastWriter, WritesARecordingTimedFromItsStart)
{
    auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'750));
    const auto created = SessionFiles::createNew(SessionFiles::folder("recordings"), "tab", "cast", now);
    {
        CastWriter writer(created.fd, created.path, 120, 40, "tab", [&] { return now; });
        now += 1500ms;
        writer.output("hello\r\n");
        now += 500ms;
        writer.output("");
    }
    EXPECT_EQ(ostrel::platform::Files::readText(created.path),
              "{\"version\":2,\"width\":120,\"height\":40,\"timestamp\":1700000000,\"title\":\"tab\"}\n"
              "[1.5,\"o\",\"hello\\r\\n\"]\n"
              "[2,\"o\",\"\"]\n");

    const auto log = SessionFiles::createNew(SessionFiles::folder("logs"), "tab", "log", now);
    {
        OutputLog out(log.fd, log.path);
        out.write("\x1b[31mred");
        out.write("\n");
    }
    EXPECT_EQ(ostrel::platform::Files::readText(log.path), "\x1b[31mred\n");
}
