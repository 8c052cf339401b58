#pragma once
// Delivers the recording spool to the backend, oldest recording first: registers each
// recording, uploads its chunk files in order with their rows, and closes it with the status
// of its "end.json" once everything is there, then deletes the folder. "progress.json" keeps
// how far a recording got, so an interrupted pass resumes there. A recording left without
// "end.json" and without a live recorder is closed as aborted. One pass at a time.

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelData/Guid.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrel::core {

class TeamRecordingPump {
public:
    // Works in `spoolRoot`/<org compact>. Without `isRecording` no recording counts as live.
    TeamRecordingPump(std::shared_ptr<TeamApi> api, const std::filesystem::path& spoolRoot, const data::Guid& orgId,
                      std::function<bool(const data::Guid&)> isRecording = {});
    TeamRecordingPump(const TeamRecordingPump&) = delete;
    TeamRecordingPump& operator=(const TeamRecordingPump&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    // Entries of the organisation's spool folder; 0 when it can't be listed.
    int64_t waiting() const;
    // One pass; the chunks delivered. A pass while another runs gives 0.
    int64_t pump(const platform::CancelToken& cancel = {});
    // Deletes the organisation's spool folder with everything in it; failures are ignored.
    static void deleteAll(const std::filesystem::path& spoolRoot, const data::Guid& orgId);

private:
    struct Progress {
        bool started = false;
        int64_t next = 0;
    };
    enum class Outcome : uint8_t { Delivered, Dropped, EndPass };

    static Progress loadProgress(const std::filesystem::path& path);
    static void save(const std::filesystem::path& path, const Progress& progress);
    static void remove(const std::filesystem::path& path);
    Outcome deliver(const std::filesystem::path& folder, int64_t& count);

    const std::shared_ptr<TeamApi> m_api;
    const std::filesystem::path m_root;
    const std::function<bool(const data::Guid&)> m_isRecording;
    // Guards m_busy.
    std::mutex m_lock;
    bool m_busy = false;
};

} // namespace ostrel::core
