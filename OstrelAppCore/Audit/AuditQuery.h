#pragma once
// One search over the vault's local audit log: which client, login, actor, tool, event, time
// span and result an entry must have, and the order of the listing. A plain value holding
// criteria only; AuditFilter compiles it and tests entries. Texts are kept as given: the filter
// trims and lower-cases them.

#include "OstrelAppCore/Audit/AuditClock.h"
#include "OstrelData/Guid.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::core {

enum class AuditSource { Any, Person, AiTool, Assistant };
enum class AuditTextMode { Words, Phrase, Regex };
enum class AuditResultKind { Any, Allowed, Denied, Failed, DeniedOrFailed, ExitNonZero, Elevated };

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
    bool operator==(const AuditQuery&) const = default;
};

} // namespace ostrel::core
