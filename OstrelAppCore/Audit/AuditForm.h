#pragma once
// The editable state behind the audit page's filter bar and its "more filters" panel: every text
// as typed, the picker choices, flags, a period code and the grouping; from it the query the page
// searches with, the typing problems, the count of panel filters set and the status line. Also
// the option lists of the page's pickers. A value; no I/O.

#include "OstrelAppCore/Audit/AuditQuery.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

struct AuditForm {
    std::string search;
    AuditTextMode mode = AuditTextMode::Words;
    AuditSource source = AuditSource::Any;
    std::optional<std::string> client;
    std::optional<std::string> tool;
    std::string account;
    std::optional<std::string> event;
    std::optional<std::string> kind;
    AuditResultKind result = AuditResultKind::Any;
    std::optional<std::string> connection;
    std::optional<std::string> device;
    std::optional<std::string> period;   // a code of `periods()`
    std::string dateFrom;
    std::string dateTo;
    std::string timeFrom;
    std::string timeTo;
    bool aiOnly = false;
    bool deniedOrFailedOnly = false;
    bool outsideTimes = false;
    bool oldest = false;
    std::optional<int64_t> seqFrom;
    std::optional<int64_t> seqTo;
    AuditGroupBy group = AuditGroupBy::None;

    AuditForm() = default;
    // The form that shows a query; a `within` of a recent code becomes that period, days and
    // times become their texts, the actor is dropped.
    AuditForm(const AuditQuery& query, AuditGroupBy group);

    // `today` is the local day the day periods count from.
    AuditQuery query(const AuditDay& today) const;
    // The first typing problem of the day and time fields.
    std::optional<std::string> problem() const;
    // None, "work", "outside", "night" or "custom".
    std::optional<std::string> timePreset() const;
    void setTimePreset(const std::optional<std::string>& word);
    // Filters of the "more filters" panel that are set.
    int moreCount() const;
    // A new form keeping this one's grouping.
    AuditForm cleared() const;
    bool operator==(const AuditForm&) const = default;

    template <class T> using Options = std::vector<std::pair<std::string, T>>;
    static const Options<AuditTextMode>& modes();
    static const Options<AuditSource>& sources();
    static const Options<AuditResultKind>& results();
    static const Options<std::optional<std::string>>& connections();
    static const Options<std::optional<std::string>>& periods();
    static const Options<std::optional<std::string>>& timePresets();
    static const Options<bool>& sorts();
    static const Options<AuditGroupBy>& groups();
    static const Options<double>& recentCodes();   // (code, seconds)

    // The rows of a picker of values collected from the log: (any, none) first, then `keep`
    // when the values do not hold it (ignoring case), then each value.
    static Options<std::optional<std::string>> options(std::string_view any, const std::vector<std::string>& values,
                                                       const std::optional<std::string>& keep);
    // "25 of 1200 shown (the first 20 listed) · 1 filter on."
    static std::string status(int64_t matches, int64_t total, int64_t listed, int64_t active);
};

} // namespace ostrel::core
