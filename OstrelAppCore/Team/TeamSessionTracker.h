#pragma once
// The organisation's records of one terminal session of a managed device: "session.open",
// the commands the person runs (when the policy logs them), "session.close", and the
// session's recording, fed with what it prints and what is typed. The session's secrets are
// blanked out of its recording and of every event of the hub. Driven from the main thread.

#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/Guid.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class TeamRecorder;
class TeamServices;

class TeamSessionTracker : public std::enable_shared_from_this<TeamSessionTracker> {
public:
    // Made by TeamServices::track. The hub is held weakly: a tracker that outlives it writes
    // nothing more.
    TeamSessionTracker(std::weak_ptr<TeamServices> team, TeamClock now);

    const data::Guid& sessionId() const { return m_sessionId; }
    const std::shared_ptr<TeamRecorder>& recorder() const { return m_recorder; }

    void setSecrets(const std::vector<std::optional<std::string>>& secrets);
    void opened(const std::optional<data::ClientRow>& client, const std::string& name, const std::string& protocol,
                int64_t cols, int64_t rows);
    void output(std::string_view text);
    void typed(std::string_view text);
    void resized(int64_t cols, int64_t rows);
    void commandRun(const std::string& command, const std::optional<std::string>& cwd);
    void closed(const std::string& reason);

private:
    const std::weak_ptr<TeamServices> m_team;
    const TeamDate m_started;
    const TeamClock m_now;
    // Guards m_secrets and m_closed; the recorder reads the secrets through it.
    mutable std::mutex m_lock;
    std::vector<std::string> m_secrets;
    bool m_closed = false;
    const data::Guid m_sessionId = data::Guid::random();
    std::shared_ptr<TeamRecorder> m_recorder;
};

} // namespace ostrel::core
