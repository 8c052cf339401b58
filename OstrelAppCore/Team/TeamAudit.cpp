#include "OstrelAppCore/Team/TeamAudit.h"

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamMask.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Text.h"

#include <cmath>
#include <fmt/format.h>

namespace ostrel::core {

using data::Guid;
using data::JSONObject;
using data::JSONValue;

namespace {

constexpr size_t BatchRows = 100;
constexpr size_t BatchBytes = 900'000;

bool isGivenUp(const data::SupabaseError& error)
{
    return error.message() == "event_time_out_of_range" || error.message() == "unknown_epoch";
}

// The row's id is already stored: an earlier upload got through but its answer was lost.
bool isAlreadyStored(const data::SupabaseError& error)
{
    return error.code() == "23505";
}

bool endsThePass(const data::SupabaseError& error)
{
    return data::SupabaseClient::isOffline(error) || error.status() >= 500 || error.status() == 401;
}

bool isWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

TeamAuditService::TeamAuditService(std::shared_ptr<TeamPolicyService> policy, std::shared_ptr<TeamAuditQueue> queue,
                                   std::shared_ptr<TeamApi> api, Guid deviceId, TeamClock now, Secrets secrets)
    : m_policy(std::move(policy)),
      m_queue(std::move(queue)),
      m_api(std::move(api)),
      m_deviceId(deviceId),
      m_now(now ? std::move(now) : TeamClock(teamNow)),
      m_secrets(secrets ? std::move(secrets) : [] { return std::vector<std::string>(); })
{
}

std::string TeamAuditService::timeText(TeamDate date)
{
    const auto millis = static_cast<int64_t>(std::floor(secondsSinceEpoch(date) * 1000.0));
    const int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    const auto stamp = data::Timestamp(data::Timestamp::unixEpochTicks + seconds * data::Timestamp::ticksPerSecond, 0);
    // "YYYY-MM-DDTHH:MM:SS+00:00" from the stamp's own calendar, with the milliseconds put in.
    const std::string whole = stamp.format(data::Timestamp::Fraction::Trimmed);
    return fmt::format("{}.{:03d}Z", whole.substr(0, 19), millis - seconds * 1000);
}

// One or more dot-separated words of a-z, 0-9 and "_", the first beginning with a letter.
bool TeamAuditService::isKind(std::string_view kind)
{
    if (kind.empty() || kind.size() > maxKindCharacters || kind.front() < 'a' || kind.front() > 'z')
        return false;
    bool wordStarted = true;
    for (char c : kind) {
        if (c == '.') {
            if (!wordStarted)
                return false;
            wordStarted = false;
        } else if (isWordCharacter(c)) {
            wordStarted = true;
        } else {
            return false;
        }
    }
    return wordStarted;
}

bool TeamAuditService::canLog() const
{
    const auto policy = m_policy->policy();
    return m_policy->state() == TeamState::Active && policy && policy->audit.canSeal();
}

int64_t TeamAuditService::pending()
{
    return m_queue->count();
}

std::optional<TeamDate> TeamAuditService::lastUploaded() const
{
    std::lock_guard lock(m_lock);
    return m_lastUploaded;
}

std::string TeamAuditService::buildPayload(const Fields& fields) const
{
    JSONObject object;
    object.set("v", JSONValue(1));
    object.set("at", JSONValue(timeText(m_now())));
    // Only a text longer in bytes than the limit can be longer in characters, so only that is counted.
    for (const auto& [name, value] : fields) {
        if (name == "v" || name == "at")
            continue;
        if (!value) {
            object.set(name, JSONValue());
        } else if (value->kind() == JSONValue::Kind::String && value->stringValue()->size() > maxStringCharacters
                   && platform::Text::graphemeCount(*value->stringValue()) > maxStringCharacters) {
            object.set(name, JSONValue(platform::Text::prefixGraphemes(*value->stringValue(), maxStringCharacters)));
        } else {
            object.set(name, *value);
        }
    }
    const std::vector<std::string> secrets = m_secrets();
    return TeamMask::maskTree(JSONValue(std::move(object)), secrets).text();
}

bool TeamAuditService::tryLog(std::string_view kind, const Fields& fields, const std::optional<Guid>& session)
{
    const auto policy = m_policy->policy();
    if (m_policy->state() != TeamState::Active || !policy)
        return false;
    const TeamAudit& audit = policy->audit;
    if (!audit.canSeal() || !isKind(kind))
        return false;
    const Guid event = Guid::random();
    const std::string payload = buildPayload(fields);
    std::string envelope;
    try {
        envelope = TeamCrypto::sealEvent(payload, m_policy->orgId(), event, kind, *audit.publicKey, audit.epoch,
                                         *audit.keyId)
                       .toJson();
    } catch (const std::exception&) {
        return false;
    }
    if (envelope.size() > maxEnvelopeCharacters && platform::Text::graphemeCount(envelope) > maxEnvelopeCharacters)
        return false;
    const TeamEventRow row{m_policy->orgId(), event, m_deviceId, timeText(m_now()), std::string(kind), session,
                           static_cast<int64_t>(payload.size()), audit.epoch, std::move(envelope)};
    if (!m_queue->enqueue(row))
        return false;
    gapIfDropped();
    return true;
}

bool TeamAuditService::log(std::string_view kind, const std::optional<Guid>& session, Fields fields)
{
    return tryLog(kind, fields, session);
}

void TeamAuditService::gapIfDropped()
{
    {
        std::lock_guard lock(m_lock);
        if (m_inGap || m_queue->count() <= TeamAuditQueue::maxEvents)
            return;
        m_inGap = true;
    }
    if (const auto trimmed = m_queue->trim(m_now()))
        tryLog("audit.gap", {{"dropped", JSONValue(trimmed->dropped)},
                             {"from", JSONValue(stampOf(trimmed->from).roundTripText())},
                             {"to", JSONValue(stampOf(trimmed->to).roundTripText())}});
    std::lock_guard lock(m_lock);
    m_inGap = false;
}

bool TeamAuditService::sendOneByOne(const std::vector<TeamEventRow>& batch, int64_t& total)
{
    for (const TeamEventRow& row : batch) {
        try {
            m_api->uploadEvents({row});
            m_queue->remove({row.id});
            ++total;
        } catch (const data::SupabaseError& error) {
            if (isAlreadyStored(error)) {
                m_queue->remove({row.id});
                ++total;
                continue;
            }
            if (!isGivenUp(error))
                return false;
            m_queue->remove({row.id});
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

int64_t TeamAuditService::flush(const platform::CancelToken& cancel)
{
    {
        std::lock_guard lock(m_lock);
        if (m_flushing)
            return 0;
        m_flushing = true;
    }
    m_queue->trim(m_now());
    int64_t total = 0;
    while (!cancel.isCancelled()) {
        const std::vector<TeamEventRow> batch = m_queue->peek(BatchRows, BatchBytes);
        if (batch.empty())
            break;
        try {
            m_api->uploadEvents(batch);
        } catch (const data::SupabaseError& error) {
            if (endsThePass(error) || !(isGivenUp(error) || isAlreadyStored(error)) || !sendOneByOne(batch, total))
                break;
            continue;
        } catch (const std::exception&) {
            break;
        }
        std::vector<Guid> ids;
        ids.reserve(batch.size());
        for (const TeamEventRow& row : batch)
            ids.push_back(row.id);
        m_queue->remove(ids);
        total += static_cast<int64_t>(batch.size());
        std::lock_guard lock(m_lock);
        m_lastUploaded = m_now();
    }
    // Accepted rows leave the file here, once per pass rather than once per batch.
    m_queue->compact();
    std::lock_guard lock(m_lock);
    m_flushing = false;
    return total;
}

} // namespace ostrel::core
