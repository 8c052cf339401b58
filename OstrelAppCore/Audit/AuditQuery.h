#pragma once
// One search over the vault's local audit log: which client, login, actor, tool, event, time
// span and result an entry must have, and the order of the listing. A plain value holding
// criteria only; AuditFilter compiles it and tests entries. Texts are kept as given: the filter
// trims and lower-cases them. Saved filters keep it in its JSON form (PascalCase keys, fields
// at their empty value left out).

#include "OstrelAppCore/Audit/AuditClock.h"
#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// Who made an entry. Raw values "Any", "Person", "AiTool", "Assistant".
enum class AuditSource { Any, Person, AiTool, Assistant };
// How the free-text search is read. Raw values "Words", "Phrase", "Regex".
enum class AuditTextMode { Words, Phrase, Regex };
// The outcome an entry must have. Raw values "Any", "Allowed", ..., "Elevated".
enum class AuditResultKind { Any, Allowed, Denied, Failed, DeniedOrFailed, ExitNonZero, Elevated };
// How the page groups its matches; not part of a query. Raw values in lower case.
enum class AuditGroupBy { None, Client, Day, Tool, Source };

// Every case in order; the position is the case's index in the JSON form.
inline constexpr std::array<AuditSource, 4> auditSources = {AuditSource::Any, AuditSource::Person, AuditSource::AiTool,
                                                            AuditSource::Assistant};
inline constexpr std::array<AuditTextMode, 3> auditTextModes = {AuditTextMode::Words, AuditTextMode::Phrase,
                                                                AuditTextMode::Regex};
inline constexpr std::array<AuditResultKind, 7> auditResultKinds = {
    AuditResultKind::Any, AuditResultKind::Allowed, AuditResultKind::Denied, AuditResultKind::Failed,
    AuditResultKind::DeniedOrFailed, AuditResultKind::ExitNonZero, AuditResultKind::Elevated};
inline constexpr std::array<AuditGroupBy, 5> auditGroupBys = {AuditGroupBy::None, AuditGroupBy::Client,
                                                              AuditGroupBy::Day, AuditGroupBy::Tool, AuditGroupBy::Source};

// The raw value and the picker label of each case.
std::string_view toString(AuditSource value);
std::string_view toString(AuditTextMode value);
std::string_view toString(AuditResultKind value);
std::string_view toString(AuditGroupBy value);
std::string_view label(AuditSource value);
std::string_view label(AuditTextMode value);
std::string_view label(AuditResultKind value);
std::string_view label(AuditGroupBy value);

struct AuditQuery {
    std::optional<std::string> client;
    std::optional<std::string> account;
    AuditSource source = AuditSource::Any;
    std::optional<std::string> tool;
    std::optional<std::string> text;
    AuditTextMode textMode = AuditTextMode::Words;
    std::optional<std::string> event;
    std::optional<std::string> kind;
    bool aiOnly = false;
    bool deniedOrFailedOnly = false;
    std::optional<AuditTime> timeFrom;
    std::optional<AuditTime> timeTo;
    bool outsideTimes = false;
    std::optional<double> within;           // seconds back from now
    std::optional<AuditDay> dateFrom;
    std::optional<AuditDay> dateTo;
    std::optional<std::string> connection;
    AuditResultKind result = AuditResultKind::Any;
    std::optional<std::string> device;
    std::optional<data::Guid> actor;
    std::optional<int64_t> seqFrom;
    std::optional<int64_t> seqTo;
    bool oldest = false;

    // Present and not blank after trimming white space and line ends.
    static bool has(const std::optional<std::string>& text);
    // The first problem as one sentence: a regular expression that does not compile, or a
    // first day after the last.
    std::optional<std::string> validate() const;
    // How many of the 17 criteria are on (text mode, outside times and order never count).
    int activeCount() const;
    bool operator==(const AuditQuery&) const = default;

    // The JSON object of the query; a query with nothing set is the empty object.
    data::JSONValue json() const;
    // Reads that form back; none for anything but an object, or when any member is bad.
    static std::optional<AuditQuery> fromJson(const data::JSONValue& json);

    // The duration text of `within`: "[d.]hh:mm:ss[.fffffff]" (900 is "00:15:00"). Zero or
    // less is "00:00:00"; a value past the tick range is written as the largest one.
    static std::string spanText(double seconds);
    // Its reader; none for anything malformed.
    static std::optional<double> span(std::string_view text);
};

} // namespace ostrel::core
