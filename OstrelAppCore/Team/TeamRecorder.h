#pragma once
// The recorder of one terminal session for the organisation's administrators: output, typed
// input and size changes become time-stamped event lines, saved secrets are masked out and
// whatever is typed at a password prompt is left out, and the lines are gathered into chunks
// that are gzipped and sealed under the recording's own data key, which only the
// administrators can unwrap. The result is files in the recording spool; the upload pump
// sends them. One lock guards the recorder; `state` may be read from any thread without it.

#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/Guid.h"
#include "OstrelPlatform/Bytes.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

class TeamPolicyService;

enum class TeamRecordingState : uint8_t { Recording, Ended, Stopped };

class TeamRecorder {
public:
    using Secrets = std::function<std::vector<std::string>()>;
    enum class Ending : uint8_t { Closed, Aborted };

    static constexpr size_t chunkBytes = 262'144;
    static constexpr double chunkTime = 30.0;
    static constexpr size_t partialLineLimit = 4096;

    // Nothing when the organisation does not record sessions or the recording can't be set up.
    static std::shared_ptr<TeamRecorder> begin(const TeamPolicyService& policy, const std::filesystem::path& spoolRoot,
                                               const data::Guid& deviceId, const std::optional<data::Guid>& session,
                                               std::string_view hostName, int64_t cols, int64_t rows,
                                               Secrets secrets = {}, TeamClock now = {});
    ~TeamRecorder();
    TeamRecorder(const TeamRecorder&) = delete;
    TeamRecorder& operator=(const TeamRecorder&) = delete;

    void output(std::string_view text);
    void input(std::string_view text);
    void resize(int64_t cols, int64_t rows);
    // Writes the buffered lines as a chunk when one is due.
    void tick();
    void end(Ending ending);

    // "YYYY-MM-DDTHH:MM:SSZ", whole seconds.
    static std::string utc(TeamDate date);

    const data::Guid& id() const { return m_id; }
    TeamRecordingState state() const { return m_state.load(); }
    std::optional<std::string> note() const;
    TeamDate startedAt() const { return m_startedAt; }
    int64_t chunks();
    const std::filesystem::path& folder() const { return m_dir; }
    // Called when the state changes; when the size limit stops the recording, while the
    // recorder's lock is held (so the handler must not call output, input, resize, tick, end
    // or chunks).
    std::function<void()> onChange() const;
    void setOnChange(std::function<void()> callback);

private:
    struct Setup;
    explicit TeamRecorder(Setup setup);

    void add(std::string_view kind, std::string_view text);
    void addMaskedLines(std::string_view text);
    std::string lastScreenLine() const;
    void cutIfDue();
    void writeChunk();
    void finishFiles(std::string_view status);
    void changed();

    const std::filesystem::path m_dir;
    Bytes m_dek;
    const data::Guid m_org;
    const Secrets m_secrets;
    const TeamClock m_now;
    const int64_t m_maxBytes;
    const data::Guid m_id;
    const TeamDate m_startedAt;
    const std::string m_header;

    // Guards the fields below and every operation that changes them.
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::string m_partialOut;
    std::string m_typed;
    size_t m_plainBytes = 0;
    int64_t m_nextChunk = 0;
    int64_t m_totalBytes = 0;
    TeamDate m_chunkStarted;
    bool m_dropping = false;

    // Read without the lock by the hub and the pump.
    std::atomic<TeamRecordingState> m_state{TeamRecordingState::Recording};
    // Guards m_note and m_onChange, which handlers read while m_lock may be held.
    mutable std::mutex m_callbackLock;
    std::optional<std::string> m_note;
    std::function<void()> m_onChange;
};

} // namespace ostrel::core
