#include "OstrelAppCore/Team/TeamApi.h"

#include "OstrelData/SupabaseClient.h"

#include <charconv>

namespace ostrel::core {

using data::Guid;
using data::JSONObject;
using data::JSONValue;

namespace {

std::optional<JSONValue> guidValue(const std::optional<Guid>& id)
{
    if (!id)
        return std::nullopt;
    return JSONValue(id->description());
}

// A number written as a plain decimal integer that fits 64 bits; 0 for anything else.
int64_t plainInteger(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    const auto text = member ? member->numberText() : std::nullopt;
    if (!text || text->empty())
        return 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const char* digits = *begin == '-' || *begin == '+' ? begin + 1 : begin;
    if (digits == end)
        return 0;
    for (const char* c = digits; c != end; ++c)
        if (*c < '0' || *c > '9')
            return 0;
    int64_t value = 0;
    const auto parsed = std::from_chars(*begin == '+' ? begin + 1 : begin, end, value);
    return parsed.ec == std::errc() && parsed.ptr == end ? value : 0;
}

// A member that is a string reading as an identifier.
std::optional<Guid> guidMember(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    if (!member || member->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return Guid::parse(*member->stringValue());
}

std::optional<std::string> textMember(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    if (!member || member->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return member->stringValue();
}

JSONValue orNull(std::optional<JSONValue> answer)
{
    return answer ? std::move(*answer) : JSONValue();
}

} // namespace

JSONValue TeamEventRow::json() const
{
    return JSONValue::obj({{"org_id", JSONValue(orgId.description())},
                           {"id", JSONValue(id.description())},
                           {"device_id", JSONValue(deviceId.description())},
                           {"occurred_at", JSONValue(occurredAt)},
                           {"kind", JSONValue(kind)},
                           {"session_id", guidValue(sessionId)},
                           {"size_bytes", JSONValue(sizeBytes)},
                           {"epoch", JSONValue(epoch)},
                           {"payload", JSONValue(payload)}});
}

std::optional<TeamEventRow> TeamEventRow::read(const JSONValue& value)
{
    const JSONObject* object = value.objectValue();
    if (!object)
        return std::nullopt;
    const auto orgId = guidMember(*object, "org_id");
    const auto id = guidMember(*object, "id");
    const auto deviceId = guidMember(*object, "device_id");
    auto occurredAt = textMember(*object, "occurred_at");
    auto kind = textMember(*object, "kind");
    auto payload = textMember(*object, "payload");
    if (!orgId || !id || !deviceId || !occurredAt || !kind || !payload)
        return std::nullopt;
    return TeamEventRow{*orgId,
                        *id,
                        *deviceId,
                        std::move(*occurredAt),
                        std::move(*kind),
                        guidMember(*object, "session_id"),
                        plainInteger(*object, "size_bytes"),
                        plainInteger(*object, "epoch"),
                        std::move(*payload)};
}

JSONValue TeamRecordingStart::json() const
{
    return JSONValue::obj({{"id", JSONValue(id.description())},
                           {"org_id", JSONValue(orgId.description())},
                           {"device_id", JSONValue(deviceId.description())},
                           {"session_id", guidValue(sessionId)},
                           {"epoch", JSONValue(epoch)},
                           {"wrapped_key", JSONValue(wrappedKey)},
                           {"started_at", JSONValue(startedAt)}});
}

std::optional<TeamRecordingStart> TeamRecordingStart::read(const JSONValue& value)
{
    const JSONObject* object = value.objectValue();
    if (!object)
        return std::nullopt;
    const auto id = guidMember(*object, "id");
    const auto orgId = guidMember(*object, "org_id");
    const auto deviceId = guidMember(*object, "device_id");
    auto wrappedKey = textMember(*object, "wrapped_key");
    auto startedAt = textMember(*object, "started_at");
    if (!id || !orgId || !deviceId || !wrappedKey || !startedAt)
        return std::nullopt;
    return TeamRecordingStart{*id,           *orgId, *deviceId, guidMember(*object, "session_id"),
                              plainInteger(*object, "epoch"), std::move(*wrappedKey), std::move(*startedAt)};
}

SupabaseTeamApi::SupabaseTeamApi(std::shared_ptr<data::SupabaseClient> client) : db(std::move(client)) {}

std::string SupabaseTeamApi::chunkPath(const Guid& org, const Guid& recording, int64_t index)
{
    return org.description() + "/" + recording.description() + "/" + std::to_string(index) + ".bin";
}

JSONValue SupabaseTeamApi::policyGet(const Guid& org, const std::optional<std::string>& knownEtag)
{
    std::optional<JSONValue> etag;
    if (knownEtag)
        etag = JSONValue(*knownEtag);
    return orNull(db->rpc("team_policy_get", JSONValue::obj({{"p_org", JSONValue(org.description())},
                                                             {"p_known_etag", etag}})));
}

void SupabaseTeamApi::claimSsoMembership()
{
    db->rpc("claim_sso_membership", JSONValue(JSONObject()));
}

void SupabaseTeamApi::uploadEvents(const std::vector<TeamEventRow>& rows)
{
    JSONValue::Array body;
    body.reserve(rows.size());
    for (const TeamEventRow& row : rows)
        body.push_back(row.json());
    // A plain insert: a conflict target or rows sent back would have the backend apply its read
    // rule, which only administrators pass. A row already stored is refused as a duplicate key.
    db->postRows("team_audit_events", JSONValue(std::move(body)), std::nullopt, "return=minimal");
}

void SupabaseTeamApi::startRecording(const TeamRecordingStart& start)
{
    db->postRows("team_recordings", start.json(), std::nullopt, "return=minimal");
}

void SupabaseTeamApi::uploadChunk(const Guid& org, const Guid& recording, int64_t index, ByteView cipher)
{
    db->uploadObject(recordingBucket, chunkPath(org, recording, index), cipher);
}

void SupabaseTeamApi::addChunkRow(const Guid& recording, int64_t index, int64_t sizeBytes)
{
    db->postRows("team_recording_chunks",
                 JSONValue::obj({{"recording_id", JSONValue(recording.description())},
                                 {"idx", JSONValue(index)},
                                 {"size_bytes", JSONValue(sizeBytes)}}),
                 std::nullopt, "return=minimal");
}

void SupabaseTeamApi::closeRecording(const Guid& recording, const std::string& status)
{
    db->rpc("team_recording_close",
            JSONValue::obj({{"p_recording", JSONValue(recording.description())}, {"p_status", JSONValue(status)}}));
}

void SupabaseTeamApi::registerPollToken(const Guid& device, const std::string& token)
{
    db->rpc("team_register_poll_token",
            JSONValue::obj({{"p_device", JSONValue(device.description())}, {"p_token", JSONValue(token)}}));
}

JSONValue SupabaseTeamApi::devicePoll(const Guid& device, const std::string& token)
{
    return orNull(db->rpcAnon("team_device_poll", JSONValue::obj({{"p_device", JSONValue(device.description())},
                                                                  {"p_token", JSONValue(token)}})));
}

void SupabaseTeamApi::deviceAck(const Guid& device, const std::string& token, const Guid& command,
                                const std::string& result, const std::string& detail)
{
    db->rpcAnon("team_device_ack", JSONValue::obj({{"p_device", JSONValue(device.description())},
                                                   {"p_token", JSONValue(token)},
                                                   {"p_command", JSONValue(command.description())},
                                                   {"p_result", JSONValue(result)},
                                                   {"p_detail", JSONValue(detail)}}));
}

} // namespace ostrel::core
