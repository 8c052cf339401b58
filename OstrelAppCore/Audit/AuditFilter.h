#pragma once
// Which entries of the local audit log a query selects, and the facts an entry does not store
// as fields but the search needs: who acted, which AI tool operation it was, which saved client
// it concerns, how the session was connected and how the action ended. Built once per query,
// then asked about every entry of the log in memory. Also the grouping and counts that sum a
// list of entries up, and every text made of entries: the CSV and JSON exports and the
// one-line text. An immutable value; any thread may use it.

#include "OstrelAppCore/Audit/AuditQuery.h"
#include "OstrelData/AuditRows.h"
#include "OstrelPlatform/Collator.h"
#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/TimeZone.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct AuditResults {
    bool denied = false;
    bool failed = false;
    bool exitNonZero = false;
    bool elevated = false;
    bool operator==(const AuditResults&) const = default;
};

struct AuditView {
    std::vector<data::AuditEntry> matches;   // in the query's order
    int64_t total = 0;                       // entries in the whole log searched
    std::optional<std::string> error;
    bool operator==(const AuditView&) const = default;
};

struct AuditGroup {
    std::string key;
    std::vector<data::AuditEntry> entries;   // in input order
    bool operator==(const AuditGroup&) const = default;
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
    std::vector<AuditCount> byClient;   // at most 10
    std::vector<AuditCount> byTool;     // at most 10
    std::vector<AuditCount> byDay;      // at most 14, oldest first
    std::vector<AuditCount> byEvent;    // at most 10
    bool operator==(const AuditSummary&) const = default;
};

// A pattern from outside (an AI tool's arguments) must not hold the caller: each match has its
// own limit, and one search has a total one. When either runs out the search answers nothing,
// with `tookTooLong` as its problem.
struct AuditBudget {
    std::chrono::milliseconds perMatch{200};
    std::chrono::milliseconds total{3000};
};

class AuditFilter {
public:
    static constexpr std::string_view tookTooLong = "The search took too long: simplify the regular expression.";

    // Never fails: a bad query shows as `error`.
    AuditFilter(AuditQuery query, data::Timestamp now, platform::TimeZone timeZone, AuditBudget budget = {});

    const AuditQuery& query() const { return m_query; }
    const data::Timestamp& now() const { return m_now; }
    const platform::TimeZone& timeZone() const { return m_zone; }
    // The query's problem; while it is set nothing matches.
    const std::optional<std::string>& error() const { return m_error; }

    // False also for an entry whose regular-expression match ran out of time.
    bool matches(const data::AuditEntry& entry) const;
    // The matching entries by sequence number, newest first unless the query asks for the
    // oldest; empty while a problem stands or when the search ran out of time.
    std::vector<data::AuditEntry> apply(const std::vector<data::AuditEntry>& entries) const;
    // The same with the problem reported: the query's, or `tookTooLong`.
    AuditView view(const std::vector<data::AuditEntry>& entries) const;
    static AuditView apply(const std::vector<data::AuditEntry>& entries, const AuditQuery& query,
                           const data::Timestamp& now, const platform::TimeZone& timeZone);

    // Derived facts of an entry.
    static AuditSource sourceOf(const data::AuditEntry& entry);
    static std::optional<std::string> toolOf(const data::AuditEntry& entry);
    static std::optional<std::string> clientOf(const data::AuditEntry& entry);
    static std::string connectionOf(const data::AuditEntry& entry);
    static AuditResults resultsOf(const data::AuditEntry& entry);
    // The text of one detail member: a string as it is, anything else as its JSON text; none
    // when the detail is no object or the member is missing or null.
    static std::optional<std::string> prop(const data::AuditEntry& entry, std::string_view key);
    static std::string haystack(const data::AuditEntry& entry);
    // "person", "AI tool", "assistant", "any".
    static std::string sourceName(AuditSource source);

    // Needles are trimmed and lower-cased already.
    static bool eventIs(std::string_view event, std::string_view needle);
    static bool clientMatches(const data::AuditEntry& entry, std::string_view needle);
    static bool accountMatches(const data::AuditEntry& entry, std::string_view needle);
    static bool connectionMatches(std::string_view connection, std::string_view needle);
    static bool inTimeRange(const AuditTime& time, const std::optional<AuditTime>& from, const std::optional<AuditTime>& to);

    // The values of the page's pickers: distinct ignoring case (the form met first), empty ones
    // dropped, ordered by the collator (the person's locale, letter case ignored).
    static std::vector<std::string> clients(const std::vector<data::AuditEntry>& entries,
                                            const platform::Collator& collator = platform::Collator::caseInsensitive());
    static std::vector<std::string> tools(const std::vector<data::AuditEntry>& entries,
                                          const platform::Collator& collator = platform::Collator::caseInsensitive());
    static std::vector<std::string> devices(const std::vector<data::AuditEntry>& entries,
                                            const platform::Collator& collator = platform::Collator::caseInsensitive());
    static std::vector<std::string> events(const std::vector<data::AuditEntry>& entries,
                                           const platform::Collator& collator = platform::Collator::caseInsensitive());
    static std::vector<std::string> kinds(const std::vector<data::AuditEntry>& entries,
                                          const platform::Collator& collator = platform::Collator::caseInsensitive());

    // Grouping and totals.
    static std::vector<AuditGroup> group(const std::vector<data::AuditEntry>& entries, AuditGroupBy by,
                                         const platform::TimeZone& timeZone,
                                         const platform::Collator& collator = platform::Collator::caseInsensitive());
    static AuditSummary summarise(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& timeZone,
                                  const platform::Collator& collator = platform::Collator::caseInsensitive());
    static std::string summaryText(const AuditSummary& summary, const platform::TimeZone& timeZone);

    // Texts made of entries.
    // "seq", "time", "source", "event", "kind", "tool", "client", "target", "connection",
    // "result", "device", "details".
    static const std::vector<std::string>& columns();
    // "key: value, key: value" of an object detail; empty otherwise.
    static std::string detailText(const data::AuditEntry& entry);
    static std::vector<std::string> row(const data::AuditEntry& entry, const platform::TimeZone& timeZone);
    // CR LF lines, a header first; cells that a spreadsheet would run as a formula get a "'".
    static std::string toCsv(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& timeZone);
    // An indented array of objects, no final line break.
    static std::string toJson(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& timeZone);
    // Appends the value indented two spaces a level.
    static void pretty(const data::JSONValue& value, int level, std::string& out);
    // The JSON string literal of a text (non-ASCII kept as it is).
    static std::string quoted(std::string_view text);
    // "#12 2026-11-16 09:05:07 [AI tool] mcp.run (run_command) web1 via ssh | ... @desk".
    static std::string line(const data::AuditEntry& entry, const platform::TimeZone& timeZone);

private:
    bool passesFields(const data::AuditEntry& entry) const;
    static void writeHaystack(const data::AuditEntry& entry, std::string& out);
    // Whether the search text is found; none when the match ran out of time.
    std::optional<bool> searchMatches(const data::AuditEntry& entry) const;

    AuditQuery m_query;
    data::Timestamp m_now;
    platform::TimeZone m_zone;
    AuditBudget m_budget;
    std::optional<std::string> m_error;
    std::optional<platform::Regex> m_regex;
    std::vector<std::string> m_words;
    std::optional<std::string> m_phrase;
    std::optional<std::string> m_client, m_account, m_device, m_tool, m_event, m_kind, m_connection;
};

} // namespace ostrel::core
