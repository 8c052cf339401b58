#include "OstrelCrashReports/CrashReports.h"

#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelCrashReports/ReportClient.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#ifndef OSTREL_CRASH_REPORT_DSN
#define OSTREL_CRASH_REPORT_DSN ""
#endif

namespace ostrel::crashreports::CrashReports {

namespace {

using core::ErrorReports::scrub;
using namespace std::chrono_literals;

constexpr size_t PerHour = 30;
constexpr auto Hour = 3600s;
constexpr auto PerKey = 60s;
constexpr size_t KeyTagLength = 150;

struct State {
    // Guards every member; never held while the client runs a hook or sends.
    std::mutex lock;
    bool started = false;
    std::string anonymousId;
    std::map<std::string, Clock::time_point> lastSent;
    std::map<std::string, int64_t> suppressed;
    std::deque<Clock::time_point> sentThisHour;
    std::shared_ptr<ReportClient> client;
    std::string dsn = OSTREL_CRASH_REPORT_DSN;
    std::optional<std::filesystem::path> caFile;
    std::optional<std::filesystem::path> pendingFolder;
};

State& state()
{
    static State* shared = new State;
    return *shared;
}

std::string anonymousId()
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    return shared.anonymousId;
}

std::shared_ptr<ReportClient> client()
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    return shared.client;
}

std::string lastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void scrubStacktrace(std::optional<Stacktrace>& trace)
{
    if (!trace)
        return;
    for (auto& frame : trace->frames) {
        if (!frame.filename.empty())
            frame.filename = lastComponent(frame.filename);
        if (!frame.package.empty())
            frame.package = lastComponent(frame.package);
        frame.vars.clear();
        frame.contextLine.reset();
        frame.preContext.clear();
        frame.postContext.clear();
    }
}

// A failure of the operating system's domain-and-code kind whose text is exactly its own.
class DomainError : public std::system_error {
public:
    DomainError(std::error_code code, std::string text) : std::system_error(code), m_text(std::move(text)) {}
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

class TestCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "OstrelCrashReportTest"; }
    std::string message(int) const override { return "crash report test"; }
};

} // namespace

void apply(bool enabled, const std::string& version, const std::string& id, bool debugBuild)
{
    if (enabled)
        start(version, id, debugBuild);
    else
        stop();
}

void start(const std::string& version, const std::string& id, bool debugBuild)
{
    auto& shared = state();
    ClientOptions options;
    {
        std::lock_guard lock(shared.lock);
        if (shared.started)
            return;
        shared.started = true;
        shared.anonymousId = id;
        options.dsn = shared.dsn;
        options.transport = makeCurlTransport(shared.caFile);
        if (shared.pendingFolder) {
            options.pendingFolder = *shared.pendingFolder;
        } else {
            try {
                options.pendingFolder = platform::Paths::dataFolder() / "crash-reports";
            } catch (const std::exception&) {
                options.crashHandler = false;
            }
        }
    }
    options.release = ReleasePrefix + version;
    options.environment = debugBuild ? "development" : "production";
    options.sendDefaultPii = false;
    options.attachStacktrace = true;
    options.attachAllThreads = false;
    options.beforeSend = [](std::optional<Event> event) { return scrub(std::move(event)); };
    // Built outside the lock: sending earlier crashes runs the hook, which takes it.
    auto made = std::make_shared<ReportClient>(std::move(options));
    made->setUser({id, "0.0.0.0"});
    {
        std::lock_guard lock(shared.lock);
        if (!shared.started)
            return;   // stopped meanwhile; `made` closes on the way out
        shared.client = made;
    }
    core::ErrorReports::setSink([](const core::ReportedError& error) { send(error, Clock::now()); });
}

void stop()
{
    auto& shared = state();
    std::shared_ptr<ReportClient> closing;
    {
        std::lock_guard lock(shared.lock);
        shared.started = false;
        closing = std::move(shared.client);
    }
    core::ErrorReports::setSink({});
    closing.reset();
}

bool running()
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    return shared.started;
}

void send(const core::ReportedError& error, Clock::time_point now)
{
    if (!running() || !allowed(error.key, now))
        return;
    const int64_t repeats = takeRepeats(error.key);
    if (auto current = client()) {
        current->capture(makeEvent(error), [repeats](Scope& scope) {
            if (repeats >= 1)
                scope.tags["repeats"] = std::to_string(repeats);
        });
    }
}

std::string sendTest(const std::string& version, const std::string& id, bool debugBuild)
{
    start(version, id, debugBuild);
    static const TestCategory category;
    const std::string text = "Crash report test from Ostrel " + version
                             + ": made-up file /home/robin/Documents/plans-2025.txt, made-up person "
                               "robin.doe@example.com at 192.0.2.41, made-up host "
                               "https://build.corp.internal/status/today and made-up token "
                               "ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R";
    const DomainError error(std::error_code(1, category), text);
    const auto described = core::ErrorReports::describe(error, core::ErrorReports::currentSymbols());
    resetLimits();
    std::string eventId;
    if (auto current = client()) {
        eventId = current->capture(makeEvent(described),
                                   [](Scope& scope) { scope.tags["crash_report_test"] = "1"; });
        current->flush(10s);
    }
    return "Sent one test report (event " + eventId + ") to the " + ProjectName + " project, release "
           + ReleasePrefix + version + ".\nThe message that left this computer: " + described.message;
}

std::optional<Event> scrub(std::optional<Event> event)
{
    if (!event)
        return event;
    auto& e = *event;
    if (e.message)
        e.message = Message{scrub(e.message->formatted), std::nullopt, {}};
    for (auto& record : e.exceptions) {
        record.value = scrub(record.value.value_or(""));
        scrubStacktrace(record.stacktrace);
    }
    for (auto& thread : e.threads) {
        if (thread.name)
            thread.name = scrub(*thread.name);
        scrubStacktrace(thread.stacktrace);
    }
    scrubStacktrace(e.stacktrace);
    for (auto& image : e.debugImages) {
        if (!image.codeFile.empty())
            image.codeFile = lastComponent(image.codeFile);
    }
    e.serverName.reset();
    e.transaction.reset();
    e.logger.reset();
    e.user = User{anonymousId(), "0.0.0.0"};
    e.request.reset();
    e.extra.clear();
    e.breadcrumbs.clear();
    if (e.contexts) {
        auto strip = [&](const char* context, std::initializer_list<const char*> keys) {
            const auto found = e.contexts->find(context);
            if (found == e.contexts->end())
                return;
            for (const char* key : keys)
                found->second.erase(key);
        };
        strip("device", {"name", "timezone", "hostname", "locale", "boot_time", "connection_type"});
        strip("culture", {"timezone"});
        strip("app", {"device_app_hash"});
        e.contexts->erase("profile");
    }
    if (e.tags) {
        for (auto& [key, value] : *e.tags)
            value = scrub(value);
    }
    return event;
}

Event makeEvent(const core::ReportedError& error)
{
    Event event;
    event.level = Level::Error;
    Stacktrace trace;
    for (auto it = error.stack.rbegin(); it != error.stack.rend(); ++it) {
        Frame frame;
        frame.function = core::ErrorReports::frameName(*it);
        trace.frames.push_back(std::move(frame));
    }
    event.exceptions.push_back({error.type, error.message, std::move(trace)});
    event.tags = std::map<std::string, std::string>{
        {"error_key", platform::Text::prefixGraphemes(error.key, KeyTagLength)}};
    return event;
}

bool allowed(const std::string& key, Clock::time_point now)
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    while (!shared.sentThisHour.empty() && now - shared.sentThisHour.front() > Hour)
        shared.sentThisHour.pop_front();
    if (shared.sentThisHour.size() >= PerHour) {
        ++shared.suppressed[key];
        return false;
    }
    const auto last = shared.lastSent.find(key);
    if (last != shared.lastSent.end() && now - last->second < PerKey) {
        ++shared.suppressed[key];
        return false;
    }
    shared.lastSent[key] = now;
    shared.sentThisHour.push_back(now);
    return true;
}

int64_t takeRepeats(const std::string& key)
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    const auto found = shared.suppressed.find(key);
    if (found == shared.suppressed.end())
        return 0;
    const int64_t count = found->second;
    shared.suppressed.erase(found);
    return count;
}

void resetLimits()
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    shared.lastSent.clear();
    shared.suppressed.clear();
    shared.sentThisHour.clear();
}

std::string dsn()
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    return shared.dsn;
}

void setDsn(std::string value)
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    shared.dsn = std::move(value);
}

void setCaFile(std::optional<std::filesystem::path> caFile)
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    shared.caFile = std::move(caFile);
}

void setPendingFolder(std::optional<std::filesystem::path> folder)
{
    auto& shared = state();
    std::lock_guard lock(shared.lock);
    shared.pendingFolder = std::move(folder);
}

} // namespace ostrel::crashreports::CrashReports
