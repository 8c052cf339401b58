#include "OstrelSessions/Sftp/LsParser.h"

#include "OstrelPlatform/Text.h"

#include "testsupport/Command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

using namespace ostrel;
using namespace ostrel::sessions;

namespace {

// Listing dates are local wall-clock times: pin the zone so expected instants are fixed.
class LsParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

FileTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return FileTime(std::chrono::duration<double>(double(timegm(&t))));
}

const FileTime now2026 = utc(2026, 12, 19, 5, 0);

// GNU coreutils `LC_ALL=C ls -la`, as printed on this system.
const char* const gnuListing =
    "total 20\n"
    "-rw-r--r--  1 root root     0 Dec 19 04:50  lead space\n"
    "drwxr-xr-x  3 root root  4096 Dec 19 04:50 .\n"
    "drwxrwxrwt 55 root root 12288 Dec 19 04:50 ..\n"
    "-rw-r--r--  1 root root     0 Dec 19 04:50 a -> b\n"
    "lrwxrwxrwx  1 root root     7 Dec 19 04:50 bin -> usr/bin\n"
    "drwxr-xr-x  2 root root  4096 Jan 15 12:34 docs\n"
    "prw-r--r--  1 root root     0 Dec 19 04:50 pipe\n"
    "-rw-r--r--  1 root root     0 Mar  3  2021 plain\n"
    "crw-rw-rw-  1 root root  1, 3 Dec 19 03:43 null\n"
    "brw-rw----+ 1 root disk 7,  0 Dec 19 03:43 loop0\n"
    "-rwsr-xr-x@ 1 ana  staff 2048 Jun  1 09:00 su id\n"
    "ls: cannot open directory 'x': Permission denied\n"
    "\n";

// BusyBox `ls -la`: wider columns, same fields.
const char* const busyboxListing =
    "total 20\r\n"
    "-rw-r--r--    1 root     root             0 Dec 19 04:50  lead space\r\n"
    "drwxr-xr-x    3 root     root          4096 Dec 19 04:50 .\r\n"
    "lrwxrwxrwx    1 root     root             7 Dec 19 04:50 bin -> usr/bin\r\n"
    "drwxr-xr-x    2 root     root          4096 Jan 15 12:34 docs\r\n"
    "-rw-r--r--    1 root     root             0 Mar  3  2021 plain\r\n";

} // namespace

TEST_F(LsParserTest, ReadsGnuListing)
{
    const auto entries = LsParser::parse(gnuListing, "/srv", now2026);
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{" lead space", "a -> b", "bin", "docs", "pipe", "plain", "null",
                                               "loop0", "su id"}));
    const auto& docs = entries[3];
    EXPECT_EQ(docs, RemoteFileEntry("docs", "/srv/docs", true, false, 4096, utc(2026, 1, 15, 12, 34), 0755,
                                    "root", "root"));
    const auto& bin = entries[2];
    EXPECT_TRUE(bin.isLink);
    EXPECT_FALSE(bin.isDirectory);
    EXPECT_EQ(bin.linkTarget, "usr/bin");
    EXPECT_EQ(bin.fullPath, "/srv/bin");
    EXPECT_FALSE(entries[1].linkTarget);                // a plain file named "a -> b"
    EXPECT_EQ(entries[5].modified, utc(2021, 3, 3));
    EXPECT_EQ(entries[6].size, 0);                      // device numbers, not a size
    EXPECT_EQ(entries[7].size, 0);
    EXPECT_EQ(entries[7].group, "disk");
    EXPECT_EQ(entries[8].permissions, 04755);
    EXPECT_EQ(entries[0].fullPath, "/srv/ lead space");
}

TEST_F(LsParserTest, BusyboxAndCrLfReadTheSame)
{
    const auto entries = LsParser::parse(busyboxListing, "/srv/", now2026);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, " lead space");
    EXPECT_EQ(entries[1].linkTarget, "usr/bin");
    EXPECT_EQ(entries[2].fullPath, "/srv/docs");
    EXPECT_EQ(entries[3].modified, utc(2021, 3, 3));
}

TEST_F(LsParserTest, RefusesLinesThatAreNotEntries)
{
    const char* const lines[] = {
        "total 20", "", "ls: cannot access 'x': No such file or directory",
        "lrwxrwxrwx 1 root root 7 Dec 19 04:50 .. -> /",            // a link named ".."
        "-rwxrwxrwr 1 root root 7 Dec 19 04:50 bad",                 // "r" in an execute place
        "-rw-r--r-- 1 root root 7 January 19 04:50 long",            // full month name
        "-rw-r--r-- 1 root root 7 Jan 15 12:34:56 seconds",
    };
    for (const char* line : lines)
        EXPECT_FALSE(LsParser::parseLine(line, "/srv/", now2026)) << line;
    // A link whose name starts with the arrow keeps the whole name.
    const auto odd = LsParser::parseLine("lrwxrwxrwx 1 a b 1 Jan 1 2020  -> x", "/", now2026);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name, " -> x");
    EXPECT_FALSE(odd->linkTarget);
}

TEST_F(LsParserTest, DatesOfBothForms)
{
    const FileTime newYear = utc(2025, 1, 1, 10, 0);
    const FileTime in2025 = utc(2025, 6, 1);
    struct Case {
        const char* date;
        FileTime now;
        FileTime expected;
    };
    const Case cases[] = {
        {"Dec 31 23:59", newYear, utc(2024, 12, 31, 23, 59)},
        {"Jan  2 08:00", newYear, utc(2025, 1, 2, 8, 0)},
        {"Feb 29 10:00", in2025, utc(2024, 2, 29, 10, 0)},
        {"Feb 30 10:00", in2025, distantPast()},
        {"Jan 15 24:00", in2025, distantPast()},
        {"Foo 15 12:34", in2025, distantPast()},
        {"MAR  3  2021", in2025, utc(2021, 3, 3)},
        {"2024-01-15 12:34", in2025, utc(2024, 1, 15, 12, 34)},
        {"2024-01-15 12:34:56.123456789 +0000", in2025, utc(2024, 1, 15, 12, 34, 56)},
        {"2024-02-30 10:00", in2025, distantPast()},
    };
    for (const auto& c : cases) {
        const auto entry = LsParser::parseLine(std::string("-rw-r--r-- 1 u g 5 ") + c.date + " f", "/", c.now);
        ASSERT_TRUE(entry) << c.date;
        EXPECT_EQ(entry->modified, c.expected) << c.date;
    }
    const auto huge = LsParser::parseLine("-rw-r--r-- 1 u g 99999999999999999999 Jan 1 2020 f", "/", in2025);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->size, 0);
}

// The real tools on this machine, on a folder with awkward names.
TEST_F(LsParserTest, ReadsWhatRealLsPrints)
{
    const std::filesystem::path folder = std::filesystem::path(getenv("HOME")) / "listing";
    std::filesystem::create_directories(folder / "sub dir");
    std::ofstream(folder / "  two spaces") << "12345";
    std::ofstream(folder / "arrow -> name") << "";
    std::filesystem::create_symlink("sub dir", folder / "link");
    const auto now = std::chrono::time_point_cast<FileTime::duration>(std::chrono::system_clock::now());
    const std::string quoted = ostrel::testsupport::shellQuote(folder.string());
    for (const std::string tool : {"ls", "busybox ls"}) {
        SCOPED_TRACE(tool);
        if (tool != "ls" && ostrel::testsupport::runCommand("command -v busybox >/dev/null").exitCode != 0)
            continue;
        const auto out = ostrel::testsupport::runCommand("LC_ALL=C " + tool + " -la -- " + quoted);
        const auto entries = LsParser::parse(out.output, folder.string(), now);
        ASSERT_EQ(entries.size(), 4u) << out.output;
        std::map<std::string, RemoteFileEntry> byName;
        for (const auto& e : entries)
            byName.emplace(e.name, e);
        EXPECT_EQ(byName.at("  two spaces").size, 5);
        EXPECT_FALSE(byName.at("arrow -> name").isLink);
        EXPECT_EQ(byName.at("link").linkTarget, "sub dir");
        EXPECT_TRUE(byName.at("sub dir").isDirectory);
        EXPECT_LT(std::chrono::abs(byName.at("sub dir").modified - now), std::chrono::duration<double>(120));
    }
}

// `ls -b` names: every escape the BSDs' and GNU's ls print comes back as its byte; "." and ".."
// written as escapes are no entries either, and a slash stays in the name (for the copy to refuse).
TEST(LsParser, EscapedNamesGiveTheServersBytes)
{
    struct Case {
        const char* printed;
        std::string bytes;
    };
    const Case cases[] = {
        {"a\\nb", "a\nb"},          {"sp\\ ace", "sp ace"},     {"back\\\\slash", "back\\slash"},
        {"x\\377y", "x\xffy"},      {"\\303\\251", "\xc3\xa9"}, {"\\0", std::string(1, '\0')},
        {"\\1234", "S4"},           {"\\t\\r\\v\\f\\a\\b", "\t\r\v\f\a\b"}, {"q\\\"q", "q\"q"},
        {"end\\", "end\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(LsParser::unescape(c.printed), c.bytes);
    }
    const auto now = FileTime(std::chrono::duration<double>(1.7e9));
    const auto entry = LsParser::parseLine("lrwxrwxrwx 1 u g 3 Jan  1  2020 li\\ nk\\ ->\\ x -> x\\377y", "/d/", now,
                                           LsParser::Names::Escaped);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->fullPath, "/d/li nk -> x");
    EXPECT_EQ(entry->linkTarget, std::optional<std::string>("x\xffy"));
    const auto unreadable = LsParser::parseLine("-rw-r--r-- 1 u g 3 Jan  1  2020 x\\377y", "/d/", now,
                                                LsParser::Names::Escaped);
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->fullPath, "/d/x\xffy");
    EXPECT_EQ(unreadable->name, platform::Text::repairUtf8("x\xffy"));
    for (const char* name : {"\\056\\056", "\\056", "."}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(LsParser::parseLine(std::string("-rw-r--r-- 1 u g 3 Jan  1  2020 ") + name, "/d/", now,
                                         LsParser::Names::Escaped));
    }
    const auto climbing = LsParser::parseLine("-rw-r--r-- 1 u g 3 Jan  1  2020 ..\\057..\\057etc", "/d/", now,
                                              LsParser::Names::Escaped);
    ASSERT_TRUE(climbing);
    EXPECT_EQ(climbing->name, "../../etc");
}

