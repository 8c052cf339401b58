#pragma once
// Turns the changing install job of one AI command-line program into the progress line of the
// AI models page, and decides when the install counts as finished or failed. It reads the job
// through the function it was given, so it knows nothing of where jobs live. A job exists only
// while the install runs; a failed one stays with its message. Polled from one main-thread task.

#include "OstrelAI/Cli/CliPrograms.h"

#include <functional>
#include <optional>
#include <string>

namespace ostrel::core {

class InstallWatcher {
public:
    enum class Kind : uint8_t { Working, Finished, Failed };
    struct Poll {
        Kind kind = Kind::Working;
        std::string text;
        bool operator==(const Poll&) const = default;
    };
    using View = std::function<std::optional<ai::CliInstallJob>()>;

    InstallWatcher(int quietPollsBeforeDone, View view);

    // One look at the job; the caller stops polling at Finished or Failed.
    Poll poll();
    // The progress line of a running job.
    static std::string describe(const ai::CliInstallJob& job);

private:
    View m_view;
    int m_quietPollsBeforeDone;
    bool m_seen = false;
    int m_quiet = 0;
};

} // namespace ostrel::core
