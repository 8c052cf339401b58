#include "OstrelCrashReports/CrashReports.h"

#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelCrashReports/CrashHandler.h"
#include "OstrelCrashReports/ReportClient.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/CoreDumps.h"
#include "OstrelPlatform/Files.h"
#include "testsupport/Fifo.h"
#include "testsupport/HttpServer.h"
#include "testsupport/OrdinaryAccount.h"
#include "testsupport/TempHome.h"
#include "testsupport/TlsFront.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::crashreports;
using namespace std::chrono_literals;
using Clock = CrashReports::Clock;
using testsupport::HttpExchange;
using testsupport::HttpReply;

namespace {

constexpr const char* Key = "0123456789abcdef0123456789abcdef";

core::ReportedError failure(std::string key, std::string message = "it broke")
{
    return {"ostrel::platform::FileError", std::move(message),
            {"0 ostrel 0x1 ostrel::app::save() + 4", "1 ostrel 0x2 main + 9"}, std::move(key)};
}

std::string hostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// A loopback HTTPS ingest endpoint that accepts every event.
class Ingest {
public:
    Ingest()
        : m_server([](const HttpExchange&) { return HttpReply::json(200, "{}"); }), m_tls(m_server.port())
    {
        CrashReports::setDsn("https://" + std::string(Key) + "@127.0.0.1:" + std::to_string(m_tls.port()) + "/42");
        CrashReports::setCaFile(m_tls.caFile());
    }
    ~Ingest()
    {
        CrashReports::stop();
        CrashReports::setDsn("");
        CrashReports::setCaFile(std::nullopt);
    }
    bool waitFor(size_t count) { return m_server.waitForRequests(count, 20s); }
    std::vector<HttpExchange> requests() const { return m_server.requests(); }
    size_t count() const { return m_server.requestCount(); }

private:
    testsupport::HttpServer m_server;
    testsupport::TlsFront m_tls;
};

class CrashReportsTest : public testing::Test {
protected:
    void SetUp() override
    {
        CrashReports::resetLimits();
        CrashReports::setPendingFolder(m_pending.path());
    }
    void TearDown() override
    {
        CrashReports::stop();
        CrashReports::resetLimits();
        CrashReports::setPendingFolder(std::nullopt);
    }
    testsupport::TempDir m_pending{"ostrel-pending"};
};

Event fullEvent()
{
    Event event;
    event.message = Message{"mail ada@example.com", "mail %s", {"ada@example.com"}};
    Frame frame{"connect", "/home/ada/src/Session.cpp", "/opt/lib/libostrel.so", std::nullopt,
                {{"password", "x"}}, "line", {"before"}, {"after"}};
    event.exceptions.push_back({"T", std::nullopt, Stacktrace{{frame}, {}}});
    event.threads.push_back({1, "worker of ada@example.com", Stacktrace{{frame}, {}}, false});
    event.stacktrace = Stacktrace{{frame}, {}};
    event.debugImages = {{"/usr/lib/x86_64-linux-gnu/libc.so.6", "0x1000"}, {"", "0x2000"}};
    event.serverName = "adas-laptop";
    event.transaction = "t";
    event.logger = "l";
    event.user = User{"ada", "10.1.2.3"};
    event.request = std::map<std::string, std::string>{{"url", "https://x"}};
    event.extra = {{"k", "v"}};
    event.breadcrumbs = {"clicked"};
    event.contexts = Contexts{{"device", {{"name", "adas-laptop"}, {"hostname", "h"}, {"timezone", "CET"},
                                          {"locale", "de"}, {"boot_time", "1"}, {"connection_type", "wifi"},
                                          {"arch", "x86_64"}}},
                              {"culture", {{"timezone", "CET"}, {"calendar", "g"}}},
                              {"app", {{"device_app_hash", "abc"}, {"app_version", "1"}}},
                              {"profile", {{"x", "y"}}}};
    event.tags = std::map<std::string, std::string>{{"where", "/home/ada/x"}};
    return event;
}

} // namespace

TEST_F(CrashReportsTest, ScrubRemovesWhatMustNotLeave)
{
    CrashReports::start("1.0", "anon-1", false);
    auto scrubbed = CrashReports::scrub(fullEvent());
    ASSERT_TRUE(scrubbed);
    const Event& e = *scrubbed;
    EXPECT_EQ(e.message->formatted, "mail <email>");
    EXPECT_FALSE(e.message->templateText);
    EXPECT_TRUE(e.message->params.empty());
    EXPECT_EQ(e.exceptions[0].value, "") << "an absent value leaves as the empty text";
    for (const auto* trace : {&*e.exceptions[0].stacktrace, &*e.threads[0].stacktrace, &*e.stacktrace}) {
        const auto& frame = trace->frames[0];
        EXPECT_EQ(frame.filename, "Session.cpp");
        EXPECT_EQ(frame.package, "libostrel.so");
        EXPECT_TRUE(frame.vars.empty());
        EXPECT_FALSE(frame.contextLine);
        EXPECT_TRUE(frame.preContext.empty() && frame.postContext.empty());
    }
    EXPECT_EQ(e.threads[0].name, "worker of <email>");
    EXPECT_EQ(e.debugImages[0].codeFile, "libc.so.6");
    EXPECT_EQ(e.debugImages[1].codeFile, "");
    EXPECT_FALSE(e.serverName || e.transaction || e.logger || e.request);
    EXPECT_EQ(e.user->id, "anon-1");
    EXPECT_EQ(e.user->ipAddress, "0.0.0.0");
    EXPECT_TRUE(e.extra.empty() && e.breadcrumbs.empty());
    EXPECT_EQ(e.contexts->at("device"), (std::map<std::string, std::string>{{"arch", "x86_64"}}));
    EXPECT_EQ(e.contexts->at("culture"), (std::map<std::string, std::string>{{"calendar", "g"}}));
    EXPECT_EQ(e.contexts->at("app"), (std::map<std::string, std::string>{{"app_version", "1"}}));
    EXPECT_FALSE(e.contexts->count("profile"));
    EXPECT_EQ(e.tags->at("where"), "<path>");
    EXPECT_FALSE(CrashReports::scrub(std::nullopt));
}

TEST_F(CrashReportsTest, EventCarriesTheFailure)
{
    auto e = failure(std::string(200, 'k'));
    const auto event = CrashReports::makeEvent(e);
    EXPECT_EQ(event.level, Level::Error);
    ASSERT_EQ(event.exceptions.size(), 1u);
    EXPECT_EQ(event.exceptions[0].type, e.type);
    EXPECT_EQ(event.exceptions[0].value, e.message);
    const auto& frames = event.exceptions[0].stacktrace->frames;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].function, "main") << "outermost call first";
    EXPECT_EQ(frames[1].function, "ostrel::app::save()");
    EXPECT_TRUE(event.exceptions[0].stacktrace->registers.empty());
    EXPECT_EQ(*event.tags, (std::map<std::string, std::string>{{"error_key", std::string(150, 'k')}}));
}

// An exception's text may hold ill-formed UTF-8 (a message cut inside a character); the report
// must still be JSON that a reader takes, with the broken part as one U+FFFD.
TEST_F(CrashReportsTest, AnIllFormedTextStillGivesAReadableReport)
{
    Event event = CrashReports::makeEvent(failure("key", "cut \xE2\x82 and \xC0\x80 here"));
    event.threads.push_back({1, "worker \xF0\x9F\x98", std::nullopt, true});
    const std::string text = event.toJson();
    const data::JSONValue report = data::JSONValue::parse(text);
    const data::JSONValue* exception = report.find("exception");
    ASSERT_TRUE(exception);
    const auto& value = (*exception->find("values")->arrayValue())[0];
    EXPECT_EQ(value.find("value")->stringValue(), "cut \uFFFD and \uFFFD\uFFFD here");
    EXPECT_EQ((*report.find("threads")->find("values")->arrayValue())[0].find("name")->stringValue(), "worker \uFFFD");
}

TEST_F(CrashReportsTest, LimitsPerKeyAndPerHour)
{
    const auto start = Clock::now();
    EXPECT_TRUE(CrashReports::allowed("a", start));
    EXPECT_FALSE(CrashReports::allowed("a", start + 59s));
    EXPECT_TRUE(CrashReports::allowed("a", start + 60s));
    EXPECT_EQ(CrashReports::takeRepeats("a"), 1);
    EXPECT_EQ(CrashReports::takeRepeats("a"), 0);

    CrashReports::resetLimits();
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(CrashReports::allowed("key" + std::to_string(i), start + std::chrono::seconds(i)));
    EXPECT_FALSE(CrashReports::allowed("late", start + 100s)) << "the 31st in an hour";
    EXPECT_EQ(CrashReports::takeRepeats("late"), 1);
    EXPECT_FALSE(CrashReports::allowed("late", start + 3600s)) << "exactly an hour old still counts";
    EXPECT_TRUE(CrashReports::allowed("late", start + 3601s)) << "the oldest has left the hour";
}

TEST_F(CrashReportsTest, ApplyOffBeforeAnyStartOnlyClearsTheSink)
{
    core::ErrorReports::setSink([](const core::ReportedError&) {});
    CrashReports::apply(false, "1.0", "id", false);
    EXPECT_FALSE(core::ErrorReports::sink());
    EXPECT_FALSE(CrashReports::running());
}

TEST_F(CrashReportsTest, FailuresReachTheServiceScrubbedAndLimited)
{
    Ingest ingest;
    CrashReports::apply(true, "2.5.0", "anon-42", false);
    ASSERT_TRUE(CrashReports::running());
    CrashReports::start("9.9.9", "other-id", true);   // a second start changes nothing
    const auto sink = core::ErrorReports::sink();
    ASSERT_TRUE(sink);
    const auto secret = failure("k|save", "The host https://build.corp.internal/x at 192.0.2.9 refused ada@example.com "
                                          "with password=hunter22hunter22");
    sink(secret);
    ASSERT_TRUE(ingest.waitFor(1));

    const auto now = Clock::now();
    CrashReports::send(failure("k|other"), now + 1s);
    CrashReports::send(failure("k|other"), now + 59s);
    CrashReports::send(failure("k|other"), now + 61s);
    ASSERT_TRUE(ingest.waitFor(3));

    const auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 3u) << "the second of one key within 60 seconds is not sent";
    const auto& first = requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/api/42/events");
    EXPECT_EQ(first.header("X-Report-Key"), Key);
    for (const char* gone : {"build.corp.internal", "192.0.2.9", "ada@example.com", "hunter22", "other-id"}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(first.body.find(gone), std::string::npos);
    }
    EXPECT_EQ(first.body.find("\"" + hostName() + "\""), std::string::npos) << "no host name leaves";
    for (const char* kept : {"\"release\":\"ostrel-linux@2.5.0\"", "\"environment\":\"production\"",
                             "\"id\":\"anon-42\"", "\"ip_address\":\"0.0.0.0\"", "\"error_key\":\"k|save\"",
                             "\"level\":\"error\"", "\"function\":\"ostrel::app::save()\""}) {
        SCOPED_TRACE(kept);
        EXPECT_NE(first.body.find(kept), std::string::npos);
    }
    EXPECT_EQ(requests[1].body.find("\"repeats\""), std::string::npos);
    EXPECT_NE(requests[2].body.find("\"repeats\":\"1\""), std::string::npos);

    CrashReports::apply(false, "2.5.0", "anon-42", false);
    EXPECT_FALSE(CrashReports::running());
    EXPECT_FALSE(core::ErrorReports::sink());
    CrashReports::send(failure("k|after"), now + 120s);
    EXPECT_EQ(ingest.count(), 3u);
}

TEST_F(CrashReportsTest, TestReportGoesPastTheLimitsAndShowsWhatLeft)
{
    Ingest ingest;
    CrashReports::start("3.1", "anon-7", false);
    const auto now = Clock::now();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(CrashReports::allowed("fill" + std::to_string(i), now));
    const auto text = CrashReports::sendTest("3.1", "anon-7", false);
    ASSERT_EQ(ingest.count(), 1u) << "flushed before it returns";
    const platform::Regex shape("^Sent one test report \\(event [0-9a-f]{32}\\) to the ostrel-linux project, "
                                "release ostrel-linux@3\\.1\\.\\nThe message that left this computer: "
                                "Crash report test from Ostrel 3\\.1: made-up file <path> made-up person "
                                "<email> at <ip>, made-up host https://<host>/status/today and made-up "
                                "token \\[token removed\\]$");
    EXPECT_TRUE(shape.matches(text)) << text;
    const auto body = ingest.requests()[0].body;
    EXPECT_NE(body.find("\"crash_report_test\":\"1\""), std::string::npos);
    EXPECT_NE(body.find("\"type\":\"system_error OstrelCrashReportTest 1\""), std::string::npos);
    EXPECT_NE(body.find(text.substr(text.find("(event ") + 7, 32)), std::string::npos) << "the same event id";
    for (const char* gone : {"/home/robin", "robin.doe", "192.0.2.41", "build.corp.internal", "ghp_0a1B"}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(body.find(gone), std::string::npos);
    }
    EXPECT_TRUE(CrashReports::allowed("fill0", now)) << "the limit tables were emptied and stay empty";
}

TEST_F(CrashReportsTest, ACrashIsReportedOnTheNextStart)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CrashReports::start("4.0", "anon-crash", false);
        raise(SIGSEGV);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the crash ends the process";
    const auto pending = CrashHandler::readPending(m_pending.path());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].signal, SIGSEGV);
    EXPECT_FALSE(pending[0].frames.empty());

    Ingest ingest;
    CrashReports::start("4.0", "anon-next", false);
    ASSERT_TRUE(ingest.waitFor(1));
    const auto body = ingest.requests()[0].body;
    EXPECT_NE(body.find("\"level\":\"fatal\""), std::string::npos);
    EXPECT_NE(body.find("\"type\":\"SIGSEGV\""), std::string::npos);
    EXPECT_NE(body.find("\"crashed\":true"), std::string::npos);
    EXPECT_NE(body.find("ACrashIsReportedOnTheNextStart"), std::string::npos) << "frames are named: " << body;
    EXPECT_NE(body.find("\"id\":\"anon-next\""), std::string::npos);
    EXPECT_EQ(body.find("\"" + hostName() + "\""), std::string::npos);
    EXPECT_EQ(body.find(m_pending.path().string()), std::string::npos);
    CrashReports::stop();
    EXPECT_TRUE(CrashHandler::readPending(m_pending.path()).empty()) << "a delivered report is removed";
}

// Ostrel is not dumpable, so a crash leaves no core; its own handler still writes the report,
// with frames named by their images (the program's own found through /proc/self/exe), also as
// an ordinary account, for whom the kernel closes /proc of such a process to everyone else.
TEST(CrashHandler, AProcessThatIsNotDumpableStillWritesItsReportAndNoCore)
{
    namespace Account = testsupport::OrdinaryAccount;
    const auto pending = Account::makeFolder("ostrel-pending");
    const auto working = Account::makeFolder("ostrel-crash-cwd");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const int status = Account::run([&] {
        if (::chdir(working.c_str()) != 0)
            return 10;
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        platform::CoreDumps::refuse();
        CrashHandler::install(pending);
        ::raise(SIGSEGV);
        return 11;
    });
    EXPECT_EQ(status, 128 + SIGSEGV);
    const auto reports = CrashHandler::readPending(pending);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].signal, SIGSEGV);
    EXPECT_TRUE(std::any_of(reports[0].frames.begin(), reports[0].frames.end(),
                            [&](const PendingCrash::Frame& frame) { return frame.image == self; }))
        << "no frame names " << self;
    EXPECT_TRUE(std::filesystem::is_empty(working)) << "a core was left";
    std::filesystem::remove_all(pending);
    std::filesystem::remove_all(working);
}

// What the next start reads back from the pending folder is bounded: a huge file or a FIFO
// named like a report is no report of the handler's and goes unread (the start once read any
// size whole, and waited on a FIFO for ever), many reports are read sixteen at a time, and a
// report's frames stop at the handler's 64.
TEST(CrashHandler, ReportsReadBackAtStartAreBounded)
{
    testsupport::TempDir folder("ostrel-pending");
    const auto write = [&](const std::string& name, const std::string& text) {
        platform::Files::writeAtomic(folder / name, std::string_view(text));
    };
    write("huge.report", "signal 11\n" + std::string(600 * 1024, 'x'));
    const testsupport::Fifo fifo(folder / "fifo.report");
    std::string frames = "signal 11\naddress 0x10\n";
    for (int i = 0; i < 5000; ++i)
        frames += "frame 0x" + std::to_string(i) + " /usr/lib/libexample.so\n";
    write("frames.report", frames);
    for (int i = 0; i < 20; ++i)
        write("crash-" + std::to_string(i) + ".report", "signal 6\naddress 0x0\nframe 0x1 /usr/bin/ostrel\n");
    // The two that are no reports are the newest, so this start comes to them.
    const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::hours(1);
    std::filesystem::last_write_time(folder / "huge.report", later);
    std::filesystem::last_write_time(fifo.path(), later);

    std::vector<PendingCrash> pending;
    EXPECT_TRUE(fifo.returnsWithin([&] { pending = CrashHandler::readPending(folder.path()); }));
    EXPECT_EQ(pending.size(), 16u);
    for (const auto& crash : pending)
        EXPECT_LE(crash.frames.size(), 64u) << crash.file;
    EXPECT_FALSE(std::filesystem::exists(folder / "huge.report"));
    EXPECT_FALSE(std::filesystem::exists(folder / "fifo.report"));
    // The rest wait for a later start.
    for (const auto& crash : pending)
        std::filesystem::remove(crash.file);
    EXPECT_EQ(CrashHandler::readPending(folder.path()).size(), 5u);
}

TEST(CrashEndpoint, ParsesOnlyTheEndpointForm)
{
    const auto endpoint = Endpoint::parse("https://0123456789abcdef0123456789abcdef@ingest.example:8443/77");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->ingestUrl(), "https://ingest.example:8443/api/77/events");
    EXPECT_EQ(endpoint->publicKey, "0123456789abcdef0123456789abcdef");
    for (const char* bad : {"", "https://ingest.example/77", "https://0123@ingest.example/77",
                            "ftp://0123456789abcdef0123456789abcdef@h/1",
                            "https://0123456789abcdef0123456789abcdef@h/x",
                            "https://0123456789ABCDEF0123456789ABCDEF@h/1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Endpoint::parse(bad));
    }
}
