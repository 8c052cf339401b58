#include "OstrelAppCore/Team/TeamSessionTracker.h"

#include "OstrelAppCore/Team/TeamServices.h"

#include <cmath>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;

namespace {

std::optional<JSONValue> textOrNull(const std::optional<std::string>& text)
{
    return text ? std::optional(JSONValue(*text)) : std::nullopt;
}

std::optional<JSONValue> portOf(const data::ClientRow& client)
{
    if (client.port)
        return JSONValue(*client.port);
    if (client.protocol == "ssh")
        return JSONValue(22);
    if (client.protocol == "telnet")
        return JSONValue(23);
    return std::nullopt;
}

} // namespace

TeamSessionTracker::TeamSessionTracker(std::weak_ptr<TeamServices> team, TeamClock now)
    : m_team(std::move(team)), m_started(now()), m_now(std::move(now))
{
}

void TeamSessionTracker::setSecrets(const std::vector<std::optional<std::string>>& given)
{
    std::vector<std::string> kept;
    for (const auto& secret : given)
        if (secret && !secret->empty())
            kept.push_back(*secret);
    {
        std::lock_guard lock(m_lock);
        m_secrets = kept;
    }
    if (auto hub = m_team.lock())
        hub->addSecrets(kept);
}

void TeamSessionTracker::opened(const std::optional<data::ClientRow>& client, const std::string& name,
                                const std::string& protocol, int64_t cols, int64_t rows)
{
    const auto hub = m_team.lock();
    if (!hub || !hub->isManaged())
        return;
    std::optional<JSONValue> via;
    if (client)
        if (const auto jump = client->settings().jumpClientId)
            via = JSONValue(jump->description());
    hub->audit()->tryLog("session.open",
                         {{"clientId", client ? std::optional(JSONValue(client->id.description())) : std::nullopt},
                          {"clientName", JSONValue(name)},
                          {"protocol", JSONValue(protocol)},
                          {"host", client ? textOrNull(client->host) : std::nullopt},
                          {"port", client ? portOf(*client) : std::nullopt},
                          {"username", client ? textOrNull(client->username) : std::nullopt},
                          {"via", via}},
                         m_sessionId);
    const std::weak_ptr<TeamSessionTracker> weak = weak_from_this();
    m_recorder = hub->startRecording(m_sessionId, name, cols, rows, [weak] {
        const auto tracker = weak.lock();
        if (!tracker)
            return std::vector<std::string>();
        std::lock_guard lock(tracker->m_lock);
        return tracker->m_secrets;
    });
}

void TeamSessionTracker::output(std::string_view text)
{
    if (m_recorder)
        m_recorder->output(text);
}

void TeamSessionTracker::typed(std::string_view text)
{
    if (m_recorder)
        m_recorder->input(text);
}

void TeamSessionTracker::resized(int64_t cols, int64_t rows)
{
    if (m_recorder)
        m_recorder->resize(cols, rows);
}

void TeamSessionTracker::commandRun(const std::string& command, const std::optional<std::string>& cwd)
{
    const auto hub = m_team.lock();
    if (!hub || !hub->isManaged())
        return;
    const auto policy = hub->policy()->policy();
    if (!policy || !policy->audit.logHumanCommands)
        return;
    hub->audit()->tryLog("command", {{"command", JSONValue(command)}, {"cwd", textOrNull(cwd)}}, m_sessionId);
}

void TeamSessionTracker::closed(const std::string& reason)
{
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return;
        m_closed = true;
    }
    const auto hub = m_team.lock();
    if (!hub)
        return;
    if (m_recorder)
        hub->endRecording(m_recorder, m_sessionId);
    if (hub->isManaged()) {
        const auto duration =
            static_cast<int64_t>(std::trunc((secondsSinceEpoch(m_now()) - secondsSinceEpoch(m_started)) * 1000.0));
        hub->audit()->tryLog("session.close", {{"reason", JSONValue(reason)}, {"durationMs", JSONValue(duration)}},
                             m_sessionId);
    }
}

} // namespace ostrel::core
