// The phone-control log on disk: its line form, the rotation before an append past the cap,
// the folder and file modes, and reading the lines back.

#include "OstrelAppCore/Phone/PhoneLog.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>

using namespace ostrel;
using core::PhoneLog;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode(const fs::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

const auto At = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));

} // namespace

TEST(PhoneLog, LinesCarryTheLocalTimeAndOneLineEach)
{
    testsupport::TempDir folder;
    const char* zone = std::getenv("TZ");
    const std::optional<std::string> saved = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    PhoneLog log(folder / "nested" / "logs", 1'000'000);
    log.write("paired a phone", At);
    log.write("two\nlines\r kept", At + std::chrono::milliseconds(5));
    EXPECT_EQ(read(log.path()), "2023-11-14 22:13:20.123 paired a phone\n"
                                "2023-11-14 22:13:20.128 two lines\r kept\n");
    EXPECT_EQ(mode(log.path().parent_path()), 0700u);
    EXPECT_EQ(mode(log.path()), 0600u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"2023-11-14 22:13:20.123 paired a phone",
                                                     "2023-11-14 22:13:20.128 two lines\r kept"}));
    EXPECT_EQ(PhoneLog(folder / "none", 10).lines(), std::vector<std::string>{});
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(PhoneLog, AFilePastItsCapMovesAsideBeforeTheNextLine)
{
    testsupport::TempDir folder;
    const std::string line = PhoneLog::stamp(At) + " x\n";   // 26 bytes
    PhoneLog log(folder.path(), static_cast<int64_t>(line.size()));
    log.write("x", At);
    log.write("x", At);   // 26 bytes is not past the cap
    EXPECT_EQ(read(log.path()), line + line);
    EXPECT_FALSE(fs::exists(log.path().string() + ".1"));
    log.write("y", At);   // 52 is: the two lines go to ".1"
    EXPECT_EQ(read(log.path().string() + ".1"), line + line);
    EXPECT_EQ(read(log.path()), PhoneLog::stamp(At) + " y\n");

    // With no room at all every file holds one line, and the older one is replaced.
    PhoneLog tiny(folder / "tiny", 0);
    for (const char* message : {"a", "b", "c"})
        tiny.write(message, At);
    EXPECT_EQ(read(tiny.path()), PhoneLog::stamp(At) + " c\n");
    EXPECT_EQ(read(tiny.path().string() + ".1"), PhoneLog::stamp(At) + " b\n");
}

TEST(PhoneLog, ALineThatCannotBeWrittenIsLostQuietly)
{
    testsupport::TempDir folder;
    std::ofstream(folder / "file") << "in the way";
    PhoneLog log(folder / "file" / "logs", 100);
    log.write("lost", At);
    EXPECT_TRUE(log.lines().empty());
}
