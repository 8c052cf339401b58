#pragma once
// The organisation's audit log on this computer. TeamAuditQueue is the per-organisation spool
// of sealed events waiting for upload: one JSON line per TeamEventRow, 0600 in a 0700 folder,
// each append forced to disk. TeamAuditService checks, masks, seals and spools each event and
// uploads the spool in batches. Rows the server accepted are first passed by a head offset and
// written out of the file once per upload pass, so a drain reads the file about once; rows a
// crash leaves in front of the head are sent again, and the server keeps one copy of each.

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

class TeamAuditQueue {
public:
    static constexpr int64_t maxEvents = 50'000;
    static constexpr double maxAge = 5'184'000.0;   // 60 days, in seconds

    struct Trimmed {
        int64_t dropped = 0;
        TeamDate from{};
        TeamDate to{};
    };

    // Creates `folder` (0700) when missing; a failure shows at the first append.
    TeamAuditQueue(const std::filesystem::path& folder, const data::Guid& orgId);
    TeamAuditQueue(const TeamAuditQueue&) = delete;
    TeamAuditQueue& operator=(const TeamAuditQueue&) = delete;

    // "team-queue-<org compact>.jsonl".
    static std::string fileName(const data::Guid& orgId);
    const std::filesystem::path& filePath() const { return m_path; }

    // Lines waiting, damaged ones included.
    int64_t count();
    // True once the line is on disk.
    bool enqueue(const TeamEventRow& row);
    // The oldest readable rows: at most `max`, and no more than `maxBytes` of line text unless
    // the first row alone is larger.
    std::vector<TeamEventRow> peek(size_t max, size_t maxBytes);
    // Drops these rows (and damaged lines). When they are the oldest rows the last peek gave,
    // only the head moves; compact() writes them out of the file.
    void remove(const std::vector<data::Guid>& ids);
    // Rows older than 60 days, then the oldest beyond 50,000; what was dropped, if anything.
    std::optional<Trimmed> trim(TeamDate now);
    void clear();
    // Rewrites the file without the rows the head has passed.
    void compact();

private:
    struct Line {
        std::string text;   // decoded, invalid UTF-8 replaced
        uint64_t end = 0;   // file offset after the line's line feed
    };
    struct Peeked {
        data::Guid id;
        uint64_t end = 0;
        int64_t lines = 0;   // lines from the head through this row, damaged ones included
    };
    // The lines from the head on; empty when the file is missing or unreadable.
    std::vector<Line> readLines(bool& exists);
    void rewrite(const std::vector<std::string>& lines);
    int64_t knownCount();

    const std::filesystem::path m_path;
    // Guards the file and the fields below.
    std::mutex m_lock;
    std::optional<int64_t> m_cachedCount;   // lines from the head on
    uint64_t m_head = 0;
    std::vector<Peeked> m_peeked;            // what the last peek took, from m_head
};

class TeamAuditService {
public:
    using Field = std::pair<std::string, std::optional<data::JSONValue>>;
    using Fields = std::vector<Field>;
    using Secrets = std::function<std::vector<std::string>()>;

    TeamAuditService(std::shared_ptr<TeamPolicyService> policy, std::shared_ptr<TeamAuditQueue> queue,
                     std::shared_ptr<TeamApi> api, data::Guid deviceId, TeamClock now = {}, Secrets secrets = {});
    TeamAuditService(const TeamAuditService&) = delete;
    TeamAuditService& operator=(const TeamAuditService&) = delete;

    static constexpr size_t maxKindCharacters = 48;
    static constexpr size_t maxStringCharacters = 8000;
    static constexpr size_t maxEnvelopeCharacters = 140'000;

    // "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds rounded down.
    static std::string timeText(TeamDate date);
    static bool isKind(std::string_view kind);

    // The policy is active and its audit settings can seal.
    bool canLog() const;
    int64_t pending();
    std::optional<TeamDate> lastUploaded() const;

    // True when the event is on disk in the spool; false, and nothing written, otherwise.
    // Seals on the calling thread.
    bool tryLog(std::string_view kind, const Fields& fields, const std::optional<data::Guid>& session = std::nullopt);
    bool log(std::string_view kind, const std::optional<data::Guid>& session, Fields fields = {});
    // One upload pass; the rows the server accepted. A second pass while one runs gives 0.
    int64_t flush(const platform::CancelToken& cancel = {});

    // The masked payload text: "v" 1 and "at" first, then the fields.
    std::string buildPayload(const Fields& fields) const;

private:
    void gapIfDropped();
    // Sends a refused batch row by row; rows already stored count as sent. False when a row
    // failed for another reason.
    bool sendOneByOne(const std::vector<TeamEventRow>& batch, int64_t& total);

    const std::shared_ptr<TeamPolicyService> m_policy;
    const std::shared_ptr<TeamAuditQueue> m_queue;
    const std::shared_ptr<TeamApi> m_api;
    const data::Guid m_deviceId;
    const TeamClock m_now;
    const Secrets m_secrets;

    // Guards the three fields below; taken before the spool's lock, never after it.
    mutable std::mutex m_lock;
    bool m_flushing = false;
    bool m_inGap = false;
    std::optional<TeamDate> m_lastUploaded;
};

} // namespace ostrel::core
