#pragma once
// The outside AI command-line programs a plan runs through: where they are (Ostrel's own copy in
// "cli-programs" inside the data folder, else, when allowed, the PATH), and their installation
// from a pinned download: https only, size and SHA-256 checked before anything is unpacked, the
// one executable taken from the archive into a fresh folder that is moved into place, so a
// failed check leaves nothing installed. The install jobs are kept under their own lock for the
// page that watches them.

#include "OstrelAI/Http/AiTransport.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::ai {

struct CliBuild {
    std::string url;            // https
    int64_t size = 0;
    std::string sha256;
    std::string executable;     // the program's path inside the gzip tar archive
    bool operator==(const CliBuild&) const = default;
};

struct CliPin {
    std::string program;        // "claude"
    std::string displayName;    // "Claude Code"
    std::string version;
    std::map<std::string, CliBuild> builds;     // by platform: "linux-x64", "linux-arm64"
    bool operator==(const CliPin&) const = default;
};

struct CliInstallJob {
    std::string state;          // "downloading", "checking", "unpacking", "failed"
    int64_t got = 0;
    int64_t total = 0;
    std::optional<std::string> message;
    bool operator==(const CliInstallJob&) const = default;
};

// One job per program while its install runs; a failed one stays until the next start.
class CliInstallJobs {
public:
    std::optional<CliInstallJob> current(const std::string& program) const;
    // False when a job for the program is running already.
    bool start(const std::string& program, int64_t total);
    void update(const std::string& program, const std::string& state, int64_t got);
    void fail(const std::string& program, const std::string& message);
    void finish(const std::string& program);

private:
    mutable std::mutex m_mutex;     // guards m_jobs
    std::map<std::string, CliInstallJob> m_jobs;
};

class CliPrograms {
public:
    // Absent pins: the built-in ones; an absent transport: the system HTTP transport.
    CliPrograms(std::string dataDir, std::optional<std::vector<CliPin>> pins = std::nullopt,
                AiTransportPtr transport = nullptr);

    // No release checksums could be gathered for the built-in table, so it is empty and every
    // install refuses; programs the person installed still work.
    static const std::vector<CliPin>& builtInPins();
    // "linux-x64" or "linux-arm64"; empty on any other machine.
    static std::string platform();

    const std::filesystem::path& folder() const { return m_folder; }
    std::optional<CliPin> pin(const std::string& program) const;
    std::optional<CliBuild> build(const std::string& program) const;
    // Ostrel's own copy first, then (when `searchPath`) the first on the PATH.
    std::optional<std::filesystem::path> installed(const std::string& program, bool searchPath) const;

    // Downloads, checks and installs the pinned build, reporting through `jobs`. Throws
    // AiError (config) naming `displayName`; nothing is left installed after a failure.
    void install(const std::string& program, const std::string& displayName, CliInstallJobs& jobs,
                 const CancelToken& cancel);
    // The two halves of install, for a caller that downloads on a thread of its own: begin puts
    // the job into `jobs` at once, so it shows before the thread runs, and is false when one is
    // under way already; it throws as install does when there is no build to download.
    bool begin(const std::string& program, const std::string& displayName, CliInstallJobs& jobs) const;
    void download(const std::string& program, const std::string& displayName, CliInstallJobs& jobs,
                  const CancelToken& cancel);

private:
    std::filesystem::path m_folder;
    std::vector<CliPin> m_pins;
    AiTransportPtr m_transport;
};

} // namespace ostrel::ai
