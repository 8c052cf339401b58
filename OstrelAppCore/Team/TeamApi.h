#pragma once
// The one way the organisation features reach the hosted backend: the team's procedures, its
// audit and recording tables and the recordings bucket, one backend call per operation. Every
// operation blocks its thread and passes the backend client's SupabaseError on unchanged; no
// retries here, the callers decide. SupabaseTeamApi is the only implementation; tests script
// their own.

#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Bytes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::data {
class SupabaseClient;
}

namespace ostrel::core {

// One sealed audit event: a row of "team_audit_events" and a line of the audit spool.
struct TeamEventRow {
    data::Guid orgId;
    data::Guid id;
    data::Guid deviceId;
    std::string occurredAt;   // "YYYY-MM-DDTHH:MM:SS.mmmZ"
    std::string kind;
    std::optional<data::Guid> sessionId;
    int64_t sizeBytes = 0;    // UTF-8 bytes of the masked payload before sealing
    int64_t epoch = 0;
    std::string payload;      // the envelope's JSON text

    data::JSONValue json() const;
    // Nothing unless the identifiers and the three texts are there; a missing or unreadable
    // session is none, sizes and epochs that are not plain integers are 0.
    static std::optional<TeamEventRow> read(const data::JSONValue& value);
    bool operator==(const TeamEventRow&) const = default;
};

// The head of one recording: a row of "team_recordings" and a recording's "start.json".
struct TeamRecordingStart {
    data::Guid id;
    data::Guid orgId;
    data::Guid deviceId;
    std::optional<data::Guid> sessionId;
    int64_t epoch = 0;
    std::string wrappedKey;   // key-only envelope JSON text
    std::string startedAt;

    data::JSONValue json() const;
    static std::optional<TeamRecordingStart> read(const data::JSONValue& value);
    bool operator==(const TeamRecordingStart&) const = default;
};

class TeamApi {
public:
    virtual ~TeamApi() = default;
    // The policy answer; JSON null for an empty one.
    virtual data::JSONValue policyGet(const data::Guid& org, const std::optional<std::string>& knownEtag) = 0;
    virtual void claimSsoMembership() = 0;
    virtual void uploadEvents(const std::vector<TeamEventRow>& rows) = 0;
    virtual void startRecording(const TeamRecordingStart& start) = 0;
    virtual void uploadChunk(const data::Guid& org, const data::Guid& recording, int64_t index, ByteView cipher) = 0;
    virtual void addChunkRow(const data::Guid& recording, int64_t index, int64_t sizeBytes) = 0;
    virtual void closeRecording(const data::Guid& recording, const std::string& status) = 0;
    virtual void registerPollToken(const data::Guid& device, const std::string& token) = 0;
    // Without the person's session; JSON null for an empty answer.
    virtual data::JSONValue devicePoll(const data::Guid& device, const std::string& token) = 0;
    virtual void deviceAck(const data::Guid& device, const std::string& token, const data::Guid& command,
                           const std::string& result, const std::string& detail) = 0;
};

class SupabaseTeamApi final : public TeamApi {
public:
    static constexpr std::string_view recordingBucket = "team-recordings";

    explicit SupabaseTeamApi(std::shared_ptr<data::SupabaseClient> db);

    // "<org>/<recording>/<index>.bin" with the identifiers in lower case.
    static std::string chunkPath(const data::Guid& org, const data::Guid& recording, int64_t index);

    data::JSONValue policyGet(const data::Guid& org, const std::optional<std::string>& knownEtag) override;
    void claimSsoMembership() override;
    void uploadEvents(const std::vector<TeamEventRow>& rows) override;
    void startRecording(const TeamRecordingStart& start) override;
    void uploadChunk(const data::Guid& org, const data::Guid& recording, int64_t index, ByteView cipher) override;
    void addChunkRow(const data::Guid& recording, int64_t index, int64_t sizeBytes) override;
    void closeRecording(const data::Guid& recording, const std::string& status) override;
    void registerPollToken(const data::Guid& device, const std::string& token) override;
    data::JSONValue devicePoll(const data::Guid& device, const std::string& token) override;
    void deviceAck(const data::Guid& device, const std::string& token, const data::Guid& command,
                   const std::string& result, const std::string& detail) override;

    const std::shared_ptr<data::SupabaseClient> db;
};

} // namespace ostrel::core
