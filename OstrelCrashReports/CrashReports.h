#pragma once
// Optional crash reports: while the person allows it (and never in the demo) failures that go
// through the failure alert and crashes of the application go to the hosted crash-report
// service, scrubbed of personal data and secrets, at most 30 in any rolling hour and one per
// failure kind per 60 seconds. Process-wide state behind one mutex; callable from any thread.

#include "OstrelAppCore/Reports/ReportedError.h"
#include "OstrelCrashReports/CrashEvent.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::crashreports {

namespace CrashReports {
    using Clock = std::chrono::system_clock;

    // start when `enabled`, else exactly what stop() does.
    void apply(bool enabled, const std::string& version, const std::string& anonymousId, bool debugBuild);
    // Does nothing while reporting runs: the id and options of the first start stay in force.
    void start(const std::string& version, const std::string& anonymousId, bool debugBuild);
    void stop();
    bool running();

    void send(const core::ReportedError& error, Clock::time_point now);
    // Starts reporting if needed, sends one test event past the limits, waits up to 10 seconds
    // for it to leave, and returns a text for the person with the message that left.
    std::string sendTest(const std::string& version, const std::string& anonymousId, bool debugBuild);

    // The before-send hook: what leaves the computer.
    std::optional<Event> scrub(std::optional<Event> event);
    Event makeEvent(const core::ReportedError& error);

    bool allowed(const std::string& key, Clock::time_point now);
    int64_t takeRepeats(const std::string& key);
    void resetLimits();

    // The service endpoint; its default is the build's OSTREL_CRASH_REPORT_DSN (empty: none,
    // and events are dropped). Read at each start.
    std::string dsn();
    void setDsn(std::string dsn);
    // Certificate authorities for the endpoint instead of the system's (a test's own server).
    void setCaFile(std::optional<std::filesystem::path> caFile);
    // Where crash reports wait for the next start; default: data folder / "crash-reports".
    void setPendingFolder(std::optional<std::filesystem::path> folder);

    inline constexpr const char* ReleasePrefix = "ostrel-linux@";
    inline constexpr const char* ProjectName = "ostrel-linux";
} // namespace CrashReports

} // namespace ostrel::crashreports
