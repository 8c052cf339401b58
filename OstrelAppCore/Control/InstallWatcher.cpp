#include "OstrelAppCore/Control/InstallWatcher.h"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::core {

InstallWatcher::InstallWatcher(int quietPollsBeforeDone, View view)
    : m_view(std::move(view)), m_quietPollsBeforeDone(quietPollsBeforeDone)
{
}

InstallWatcher::Poll InstallWatcher::poll()
{
    if (const auto job = m_view ? m_view() : std::nullopt) {
        m_seen = true;
        m_quiet = 0;
        if (job->state == "failed")
            return {Kind::Failed, job->message.value_or("The install didn't finish.")};
        if (job->state == "downloading" || job->state == "unpacking" || job->state == "checking")
            return {Kind::Working, describe(*job)};
        return {Kind::Finished, ""};
    }
    // A job that never shows up (a very fast install, or one that never started) still ends the
    // watch; the page's own check then tells which it was.
    if (!m_seen && ++m_quiet < m_quietPollsBeforeDone)
        return {Kind::Working, "Starting the download\u2026"};
    return {Kind::Finished, ""};
}

std::string InstallWatcher::describe(const ai::CliInstallJob& job)
{
    constexpr int64_t Mebibyte = 1 << 20;
    if (job.state == "downloading") {
        if (job.total <= 0)
            return "Downloading\u2026";
        // Whole numbers, and never past 100 when more arrived than announced.
        const int64_t percent = std::min<int64_t>(100, job.got / job.total * 100 + job.got % job.total * 100 / job.total);
        return fmt::format("Downloading\u2026 {}%  ({} of {} MB)", percent, job.got / Mebibyte, job.total / Mebibyte);
    }
    if (job.state == "unpacking")
        return "Unpacking\u2026";
    if (job.state == "checking")
        return "Checking the program\u2026";
    return job.state;
}

} // namespace ostrel::core
