#include "OstrelAppCore/Backups/Backups.h"
#include "OstrelAppCore/Bench/Bench.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;

TEST(Backups, ScheduleNoteTable)
{
    struct Case {
        const char* schedule;
        std::optional<std::string> folder;
        bool password;
        const char* starts;
    };
    const Case cases[] = {
        {"monthly", "/b", true, "Automatic backups are off."},
        {"Daily", "/b", true, "Automatic backups are off."},   // compared exactly
        {"daily", std::nullopt, true, "Choose a folder"},
        {"weekly", "/b", false, "Do Back up now once"},
        {"weekly", "/b", true, "Ostrel backs up while it is open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedule);
        EXPECT_EQ(Backups::scheduleNote(c.schedule, c.folder, c.password).rfind(c.starts, 0), 0u);
    }
}

TEST(Backups, LastTextInTheGivenZone)
{
    EXPECT_EQ(Backups::lastText(std::nullopt, "/x"), "Last backup: never.");
    // 2025-06-03 12:05 UTC is 14:05 in Berlin (summer time); the stored offset plays no part.
    const auto at = data::Timestamp::fromCivil(2025, 6, 3, 17, 5, 0, 300);
    EXPECT_EQ(Backups::lastText(at, std::nullopt, "Europe/Berlin"), "Last backup: Tue 3 Jun 2025, 14:05");
    EXPECT_EQ(Backups::lastText(at, "/backups/v.obak", "UTC"),
              "Last backup: Tue 3 Jun 2025, 12:05  \u00B7  /backups/v.obak");
}

TEST(Backups, PasswordProblems)
{
    EXPECT_EQ(Backups::passwordProblem("", std::nullopt), "Enter the backup password.");
    EXPECT_EQ(Backups::passwordProblem("short", std::nullopt), std::nullopt);   // typed once: only emptiness
    EXPECT_EQ(Backups::passwordProblem("Tangerine-orbit-57", std::string("Tangerine-orbit-58")),
              "The two passwords don't match.");
    const auto shortTwice = Backups::passwordProblem("short", std::string("other"));
    ASSERT_TRUE(shortTwice);
    EXPECT_NE(*shortTwice, "The two passwords don't match.");
    EXPECT_EQ(Backups::passwordProblem("Tangerine-orbit-57", std::string("Tangerine-orbit-57")), std::nullopt);
}

TEST(Backups, RowsAndFolders)
{
    vault::VaultSummary summary;
    summary.hosts = 3;
    summary.keys = 1;
    summary.audit = 9;
    const auto rows = Backups::summaryRows(summary);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], (std::pair<std::string, int64_t>{"Hosts", 3}));
    EXPECT_EQ(rows[3], (std::pair<std::string, int64_t>{"of them SSH keys", 1}));
    EXPECT_EQ(rows[8], (std::pair<std::string, int64_t>{"Audit entries", 9}));
    EXPECT_EQ(Backups::mergeText({2, 1, 3}),
              "Merged. Added 2, updated 1 (the backup's copy was newer), kept 3 that were already here or newer.");
    EXPECT_EQ(Backups::safetyFolder("/data/store"), "/data/store/before-restore");
    EXPECT_EQ(Backups::scheduledFailure("The disk is full."),
              "The scheduled backup couldn't be written: The disk is full.");
}

TEST(Bench, LinesAndVerdicts)
{
    const std::string flood = Bench::line("Scrolling flood", {123.45, 59.9, 3.5, 12.25});
    EXPECT_EQ(flood, "Scrolling flood           123.5 MB/s    59.9 frames/s   draw avg  3.50 ms   max  12.25 ms");
    EXPECT_EQ(Bench::line("A label much longer than twenty-two", {}).substr(0, 23), "A label much longer th ");

    EXPECT_EQ(Bench::verdict(25, {0, 30, 8, 0}, {0, 0, 12.0, 0}),
              "RESULT: NEEDS WORK. a full-screen repaint takes 12.0 ms to draw (want under 12).");
    EXPECT_EQ(Bench::verdict(20, {0, 20, 11.9, 0}, {0, 0, 11.9, 0}),
              "RESULT: PASS. The renderer keeps up; no rewrite needed before building on it.");
    EXPECT_EQ(Bench::verdict(5.0, {0, 10, 13, 0}, {0, 0, 1, 0}),
              "RESULT: NEEDS WORK. the emulator takes in only 5.0 MB/s (want 20 or more); a frame takes 13.0 ms to "
              "draw during a flood (want under 12); only 10 frames a second reach the screen during a flood (want "
              "20 or more).");
}
