#pragma once
// Which entries of the local audit log a query selects, and the facts an entry does not store
// as fields but the search needs: who acted, which AI tool operation it was, which saved client
// it concerns, how the session was connected and how the action ended. Built once per query,
// then asked about every entry of the log in memory. Also the counts and the paragraph that
// sum a list of entries up, and the one-line text of an entry. An immutable value; any thread.

#include "OstrelAppCore/Audit/AuditQuery.h"
#include "OstrelData/AuditRows.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/TimeZone.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

struct AuditResults {
    bool denied = false;
    bool failed = false;
    bool exitNonZero = false;
    bool elevated = false;
    bool operator==(const AuditResults&) const = default;
};

struct AuditCount {
    std::string key;
    int64_t count = 0;
    bool operator==(const AuditCount&) const = default;
};

struct AuditSummary {
    int64_t count = 0;
    int64_t person = 0;
    int64_t aiTool = 0;
    int64_t assistant = 0;
    int64_t denied = 0;
    int64_t failed = 0;
    std::optional<data::Timestamp> first;
    std::optional<data::Timestamp> last;
    std::vector<AuditCount> byClient;
    std::vector<AuditCount> byTool;
    std::vector<AuditCount> byDay;
    std::vector<AuditCount> byEvent;
    bool operator==(const AuditSummary&) const = default;
};

class AuditFilter {
public:
    AuditFilter(AuditQuery query, data::Timestamp now, platform::TimeZone timeZone);

    const AuditQuery& query() const { return m_query; }
    // The query's problem; while it is set nothing matches.
    const std::optional<std::string>& error() const { return m_error; }

    bool matches(const data::AuditEntry& entry) const;
    // The matching entries by sequence number, newest first unless the query asks for the oldest.
    std::vector<data::AuditEntry> apply(const std::vector<data::AuditEntry>& entries) const;

    static AuditSource sourceOf(const data::AuditEntry& entry);
    static std::optional<std::string> toolOf(const data::AuditEntry& entry);
    static std::optional<std::string> clientOf(const data::AuditEntry& entry);
    static std::string connectionOf(const data::AuditEntry& entry);
    static AuditResults resultsOf(const data::AuditEntry& entry);
    // The text of one detail member: a string as it is, anything else as its JSON text.
    static std::optional<std::string> prop(const data::AuditEntry& entry, std::string_view key);
    static std::string haystack(const data::AuditEntry& entry);
    static std::string sourceName(AuditSource source);
    static std::string detailText(const data::AuditEntry& entry);
    // "#12 2026-11-16 09:05:07 [AI tool] mcp.run (run_command) web1 via ssh | ... @desk".
    static std::string line(const data::AuditEntry& entry, const platform::TimeZone& zone);

    static bool eventIs(std::string_view event, std::string_view needle);
    static bool clientMatches(const data::AuditEntry& entry, std::string_view needle);
    static bool accountMatches(const data::AuditEntry& entry, std::string_view needle);
    static bool connectionMatches(std::string_view connection, std::string_view needle);
    static bool inTimeRange(const AuditTime& time, const std::optional<AuditTime>& from, const std::optional<AuditTime>& to);

    static AuditSummary summarise(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& zone);
    static std::string summaryText(const AuditSummary& summary, const platform::TimeZone& zone);

private:
    bool passesFields(const data::AuditEntry& entry) const;

    AuditQuery m_query;
    data::Timestamp m_now;
    platform::TimeZone m_zone;
    std::optional<std::string> m_error;
    std::optional<platform::Regex> m_regex;
    std::vector<std::string> m_words;
    std::optional<std::string> m_phrase;
    std::optional<std::string> m_client, m_account, m_device, m_tool, m_event, m_kind, m_connection;
};

} // namespace ostrel::core
