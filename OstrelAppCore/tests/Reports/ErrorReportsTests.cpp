#include "OstrelAppCore/Reports/ErrorReports.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Regex.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = ErrorReports::Clock;

namespace {

std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string fileText(const fs::path& path)
{
    return platform::Files::readText(path).value_or("<absent>");
}

class TestCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "OstrelCrashReportTest"; }
    std::string message(int) const override { return "made-up failure"; }
};

ReportedError failure(std::string key, std::string message = "it broke")
{
    return {"ostrel::platform::FileError", std::move(message), {"frame one", "frame two"}, std::move(key)};
}

// A fixed time zone an hour and a half east of UTC, for exact time stamps.
class FixedZone {
public:
    FixedZone()
    {
        if (const char* old = std::getenv("TZ"))
            m_saved = old;
        setenv("TZ", "XYZ-01:30", 1);
        tzset();
    }
    ~FixedZone()
    {
        if (m_saved)
            setenv("TZ", m_saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_saved;
};

} // namespace

TEST(FailureLog, ScrubTakesOutSecretsAndPersonalData)
{
    struct Case { const char* name; std::string in; std::string out; };
    const Case cases[] = {
        {"empty", "", ""},
        {"redactor first", "password=hunter22 failed", "password=[removed] failed"},
        {"email", "mail ada.l+x@example.co.uk now", "mail <email> now"},
        {"ssh url with user", "ssh://ada@build.example.com:2222/x", "ssh://<host>:2222/x"},
        {"capital scheme keeps port and path", "HTTPS://Internal.Example:8443/a/b?c", "HTTPS://<host>:8443/a/b?c"},
        {"scheme after a dot", "see x.https://h.example/p", "see x.https://<host>/p"},
        {"dotted quad above 255", "from 10.0.300.4 and 192.0.2.1", "from <ip> and <ip>"},
        {"ipv6", "peer fe80::1 up", "peer <ip> up"},
        {"time looks like an address", "at 10:20:30 ok", "at <ip> ok"},
        {"c++ name stays", "std::string went wrong", "std::string went wrong"},
        {"path under /Users", "open /Users/ada/My-File.txt: failed", "open <path> failed"},
        {"path under home", "read '/home/ada/.ssh/id_ed25519' denied", "read '<path>' denied"},
        {"path stops at a pipe", "~/notes.txt|x", "<path>|x"},
        {"path under /usr stays", "/usr/bin/ssh missing", "/usr/bin/ssh missing"},
        {"file url", "file:///Users/ada/x.txt", "file://<path>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorReports::scrub(c.in), c.out);
    }
}

TEST(FailureLog, ScrubCutsAt500Characters)
{
    EXPECT_EQ(ErrorReports::scrub(repeat("a", 500)), repeat("a", 500));
    EXPECT_EQ(ErrorReports::scrub(repeat("a", 600)), repeat("a", 500) + "\u2026");
    // Characters as a person sees them: a flag is one.
    const std::string flag = "\U0001F1E9\U0001F1EA";
    EXPECT_EQ(ErrorReports::scrub(repeat(flag, 501)), repeat(flag, 500) + "\u2026");
    // The cut comes last, so a secret at the boundary is removed before it could be halved.
    const auto nearEnd = repeat("x", 470) + " password=hunter22hunter22";
    EXPECT_EQ(ErrorReports::scrub(nearEnd), repeat("x", 470) + " password=[removed]");
}

// The e-mail and URL-host expressions are the linear forms of the plain ones: same output.
TEST(FailureLog, FastScrubExpressionsAgreeWithThePlainOnes)
{
    using platform::Regex;
    const Regex email("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}");
    const Regex host("\\b([a-z][a-z0-9+.-]*://)[^/\\s:?#]+", Regex::Option::CaseInsensitive);
    const std::string texts[] = {
        "a@b.co.x@c.de", "x@y.com,z@w.org", "..a@b.cc", "a.b-c+d@e-f.gh.ij", "@@a@b.cd@e.fg",
        "9a://h/x", ".a://h", "x+y.z://host:1/p", "a.b.c", "-ftp://h/ ftp://k", "é://h", "aé://h",
        "http://a http://b", "HTTP://A.B", "a://://b", "1http://x",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto plain = host.replaceAll(email.replaceAll(text, "<email>"), "$1<host>");
        EXPECT_EQ(ErrorReports::scrub(text), plain);
    }
    // And a long run that the plain forms retried at every position finishes.
    const auto run = repeat("a.", 200'000);
    EXPECT_EQ(ErrorReports::scrub(run), run.substr(0, 500) + "\u2026");
}

TEST(FailureLog, FrameAndTopFrameNames)
{
    struct Case { const char* name; std::string line; std::string frame; };
    const Case cases[] = {
        {"symbol", "3   ostrel      0x000000010004a2b0 connectClient + 112", "connectClient"},
        {"symbol with spaces", "3 ostrel 0x1 ostrel::app::open(int, char) const + 8", "ostrel::app::open(int, char) const"},
        {"no address", "no address here", "no address here"},
        {"address last", "1 lib 0x10", "1 lib 0x10"},
        {"plus right after the address", "1 lib 0x10 + 4", ""},
        {"long line without address", repeat("z", 130), repeat("z", 120)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorReports::frameName(c.line), c.frame);
    }

    EXPECT_EQ(ErrorReports::topFrame({}), "");
    EXPECT_EQ(ErrorReports::topFrame({"0 libc.so 0x1 abort + 1"}), "");
    EXPECT_EQ(ErrorReports::topFrame({"0 libc.so 0x1 abort + 1", "1 libc.so 0x2 raise + 1"}), "raise");
    EXPECT_EQ(ErrorReports::topFrame({"0 ostrel 0x1 ostrel::core::ErrorReports::describe() + 1",
                                      "1 ostrel 0x2 ostrel::app::Prompts::failed() + 1",
                                      "2 libc.so 0x3 memcpy + 1", "3 ostrel 0x4 ostrel::app::save() + 9"}),
              "ostrel::app::save()");
}

TEST(FailureLog, DescribeNamesTypeKeyAndStack)
{
    std::vector<std::string> symbols;
    for (int i = 0; i < 45; ++i)
        symbols.push_back(std::to_string(i) + " ostrel 0x1 step" + std::to_string(i) + " + 1");
    symbols[2] += " /home/ada/secret/" + repeat("p", 400);
    // The cut at 300 falls inside the password: cut first, its first letters would stay.
    symbols[3] = repeat("x", 288) + " password=hunter22";
    const platform::FileError error("The file /home/ada/notes.txt could not be saved.");
    const auto described = ErrorReports::describe(error, symbols);
    EXPECT_EQ(described.type, "ostrel::platform::FileError");
    EXPECT_EQ(described.message, "The file <path> could not be saved.");
    EXPECT_EQ(described.key, "ostrel::platform::FileError|step0");
    ASSERT_EQ(described.stack.size(), 40u);
    EXPECT_EQ(described.stack[2], "2 ostrel 0x1 step2 + 1 <path>");
    EXPECT_EQ(described.stack[3].find("hu"), std::string::npos) << described.stack[3];
    EXPECT_LE(described.stack[3].size(), 300u);

    const TestCategory category;
    const std::system_error system(std::error_code(1, category), "made up");
    EXPECT_EQ(ErrorReports::describe(system, {}).type, "system_error OstrelCrashReportTest 1");
    EXPECT_EQ(ErrorReports::describe(system, {}).key, "system_error OstrelCrashReportTest 1|");
}

TEST(FailureLog, TopFrameOfARealCallStackNamesTheCaller)
{
    const auto symbols = ErrorReports::currentSymbols();
    ASSERT_FALSE(symbols.empty());
    EXPECT_NE(ErrorReports::topFrame(symbols).find("FailureLog_TopFrameOfARealCallStackNamesTheCaller_Test"),
              std::string::npos)
        << symbols.front();
}

TEST(FailureLog, EntryFormat)
{
    FixedZone zone;
    testsupport::TempDir dir;
    const auto path = dir / "logs" / "errors.log";
    ErrorReports::setLogPath(path);
    ErrorReports::setVersion("1.2.3");
    const auto when = Clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
    ErrorReports::log(failure("k"), when, 0);
    ErrorReports::log({"T", "m", {}, "k"}, when, 3);
    EXPECT_EQ(fileText(path),
              "2023-11-14 23:43:20.123 +0130  Ostrel 1.2.3  ostrel::platform::FileError: it broke\n"
              "  frame one\n  frame two\n\n"
              "2023-11-14 23:43:20.123 +0130  Ostrel 1.2.3  T: m\n"
              "  (and 3 more times since the last entry)\n\n\n");
    EXPECT_EQ(platform::Files::modeOf(path), 0600u);
    EXPECT_EQ(platform::Files::modeOf(path.parent_path()), 0700u);
    ErrorReports::setVersion("0.0.0");
}

TEST(FailureLog, DefaultLogLivesInTheLogsFolder)
{
    ErrorReports::setLogPath(std::nullopt);
    const auto expected = platform::Paths::logsFolder() / "errors.log";
    EXPECT_EQ(ErrorReports::logPath(), expected);
    ErrorReports::log(failure("k"), Clock::now(), 0);
    EXPECT_EQ(platform::Files::modeOf(expected), 0600u);
    EXPECT_EQ(platform::Files::modeOf(expected.parent_path()), 0700u);
}

TEST(FailureLog, RotatesPastOneMegabyte)
{
    testsupport::TempDir dir;
    const auto path = dir / "errors.log";
    const auto previous = dir / "errors.log.1";
    ErrorReports::setLogPath(path);

    platform::Files::writeAtomic(path, repeat("a", 1'000'000));
    platform::Files::writeAtomic(previous, std::string_view("older generation"));
    ErrorReports::log(failure("k", "first"), Clock::now(), 0);
    EXPECT_EQ(fileText(previous), "older generation") << "exactly 1,000,000 bytes does not rotate";
    EXPECT_GT(fs::file_size(path), 1'000'000u);

    ErrorReports::log(failure("k", "second"), Clock::now(), 0);
    EXPECT_EQ(fs::file_size(previous), 1'000'000u + fileText(previous).substr(1'000'000).size());
    EXPECT_NE(fileText(previous).find(": first\n"), std::string::npos);
    const auto current = fileText(path);
    EXPECT_NE(current.find(": second\n"), std::string::npos);
    EXPECT_EQ(current.find(": first\n"), std::string::npos) << "the entry starts a new file";
}

TEST(FailureLog, UnwritableLogLosesOnlyTheEntry)
{
    testsupport::TempDir dir;
    platform::Files::writeAtomic(dir / "file", std::string_view("x"));
    ErrorReports::setLogPath(dir / "file" / "errors.log");
    EXPECT_NO_THROW(ErrorReports::log(failure("unwritable"), Clock::now(), 0));
    const auto text = ErrorReports::decide(failure("unwritable"), "Saving failed", Clock::now());
    ASSERT_TRUE(text) << "the decision does not depend on the file";
    ErrorReports::closed();
}

TEST(FailureLog, RepeatsAreSilencedAndCounted)
{
    testsupport::TempDir dir;
    ErrorReports::setLogPath(dir / "errors.log");
    const auto start = Clock::now();
    const auto e = failure("repeat|silence");
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ErrorReports::decide(e, "Saving failed", start + std::chrono::seconds(i * 14)));
        ErrorReports::closed();
    }
    const auto fifth = start + 59s;
    EXPECT_FALSE(ErrorReports::decide(e, "Saving failed", fifth)) << "the fifth in a window is silenced";
    EXPECT_FALSE(ErrorReports::decide(e, "Saving failed", fifth + 599s)) << "still silent";
    // That second silent one started a new window, and the silence is not extended.
    const auto text = ErrorReports::decide(e, "Saving failed", fifth + 601s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Saving failed:\n\nit broke\n\nThis happened 2 more times.\n\n"
                     "The details are in ~/.local/state/Ostrel/logs/errors.log.");
    ErrorReports::closed();

    const auto again = ErrorReports::decide(e, std::nullopt, fifth + 602s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "Ostrel ran into a problem and this action didn't finish.\n\nit broke\n\n"
                      "The details are in ~/.local/state/Ostrel/logs/errors.log.");
    ErrorReports::closed();

    // Every failure, shown or not, has its own entry; the first after a silence counts the rest.
    const auto log = fileText(dir / "errors.log");
    size_t entries = 0;
    for (size_t at = 0; (at = log.find(": it broke\n", at)) != std::string::npos; ++at)
        ++entries;
    EXPECT_EQ(entries, 8u);
    EXPECT_NE(log.find("(and 2 more times since the last entry)"), std::string::npos);
}

TEST(FailureLog, SixtySecondsApartNeverSilence)
{
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ErrorReports::decide(failure("repeat|spaced"), "x", start + std::chrono::seconds(60 * i)));
        ErrorReports::closed();
    }
}

TEST(FailureLog, AnOpenAlertCountsEveryOtherKey)
{
    const auto now = Clock::now();
    ASSERT_TRUE(ErrorReports::decide(failure("open|first"), "A", now));
    EXPECT_FALSE(ErrorReports::decide(failure("open|second"), "B", now + 1s));
    EXPECT_FALSE(ErrorReports::decide(failure("open|first"), "A", now + 2s));
    ErrorReports::closed();
    const auto text = ErrorReports::decide(failure("open|second"), "B", now + 3s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("This happened 1 more time."), std::string::npos);
    ErrorReports::closed();
}

// Threads and helper processes append at once; every entry must arrive whole, across a rotation.
TEST(FailureLog, ConcurrentWritersNeverTearEntries)
{
    testsupport::TempDir dir;
    const auto path = dir / "errors.log";
    ErrorReports::setLogPath(path);
    platform::Files::writeAtomic(path, repeat("p", 990'000) + "\n\n");
    constexpr int Processes = 4, Threads = 6, Each = 150;

    const auto write = [](const std::string& writer) {
        for (int i = 0; i < Each; ++i) {
            ReportedError e{"T", writer + " entry " + std::to_string(i) + " " + repeat("x", 40),
                            {"one", "two"}, "k"};
            ErrorReports::log(e, Clock::now(), 0);
        }
    };
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            write("process" + std::to_string(p));
            _exit(0);
        }
        children.push_back(child);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(write, "thread" + std::to_string(t));
    for (auto& thread : threads)
        thread.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const platform::Regex entry("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d{4}  Ostrel \\S+  T: "
                                "(\\w+ entry \\d+) x{40}\\n  one\\n  two\\n\\n",
                                platform::Regex::Option::Multiline);
    std::set<std::string> seen;
    size_t bytesInEntries = 0;
    for (const auto& file : {path.string() + ".1", path.string()}) {
        const auto text = fileText(file);
        for (const auto& match : entry.allMatches(text)) {
            const auto& id = *match.groups[0];
            EXPECT_TRUE(seen.insert(text.substr(id.offset, id.length)).second);
            bytesInEntries += match.whole.length;
        }
        if (file == path.string()) {
            EXPECT_EQ(bytesInEntries + 990'002, fs::file_size(path.string() + ".1") + fs::file_size(path))
                << "nothing but whole entries besides the filler";
        }
    }
    EXPECT_EQ(seen.size(), size_t(Processes + Threads) * Each);
}
