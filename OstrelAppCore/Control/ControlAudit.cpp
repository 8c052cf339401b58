#include "OstrelAppCore/Control/ControlAudit.h"

#include "OstrelAppCore/Control/ControlArgs.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ostrel::core {

namespace ControlAudit {

namespace {

using platform::Text::trimWhitespaceAndNewlines;

std::optional<std::string> str(const ai::JSONObject& args, std::string_view key)
{
    return ControlArgs::trimmedText(args, key);
}

bool flag(const ai::JSONObject& args, std::string_view key)
{
    const ai::JSONView value = args[key];
    return value.isPresent() && value->kind() == ai::JSON::Kind::Bool && value.isTrue();
}

template <class T> struct Choice {
    std::string_view name;
    T value;
};

template <class T, size_t N>
T choice(const ai::JSONObject& args, std::string_view key, T fallback, const Choice<T> (&choices)[N])
{
    const std::string* text = args[key].stringPointer();
    if (!text)
        return fallback;
    std::string word = platform::Text::lowercased(trimWhitespaceAndNewlines(*text));
    if (word.empty())
        return fallback;
    std::replace(word.begin(), word.end(), ' ', '_');
    std::replace(word.begin(), word.end(), '-', '_');
    std::string names;
    for (const auto& option : choices) {
        if (option.name == word)
            return option.value;
        names += (names.empty() ? "" : ", ") + std::string(option.name);
    }
    throw ControlError(std::string(key) + " must be one of: " + names + ".");
}

std::optional<AuditTime> timeOf(const ai::JSONObject& args, std::string_view key)
{
    const auto text = str(args, key);
    if (!text)
        return std::nullopt;
    const auto time = AuditTime::parse(*text);
    if (!time)
        throw ControlError(std::string(key) + " must be a time like 22:30.");
    return time;
}

std::optional<AuditDay> dayOf(const ai::JSONObject& args, std::string_view key)
{
    const auto text = str(args, key);
    if (!text)
        return std::nullopt;
    const auto day = AuditDay::parse(*text);
    if (!day)
        throw ControlError(std::string(key) + " must be a date like 2026-11-16.");
    return day;
}

constexpr Choice<AuditSource> Sources[] = {
    {"person", AuditSource::Person}, {"ai_tool", AuditSource::AiTool}, {"ai", AuditSource::AiTool},
    {"assistant", AuditSource::Assistant}};
constexpr Choice<AuditTextMode> TextModes[] = {
    {"words", AuditTextMode::Words}, {"phrase", AuditTextMode::Phrase}, {"regex", AuditTextMode::Regex}};
constexpr Choice<AuditResultKind> Results[] = {
    {"allowed", AuditResultKind::Allowed}, {"denied", AuditResultKind::Denied}, {"failed", AuditResultKind::Failed},
    {"exit_nonzero", AuditResultKind::ExitNonZero}, {"elevated", AuditResultKind::Elevated}};

} // namespace

const std::vector<ControlTools::Parameter>& filters()
{
    static const std::vector<ControlTools::Parameter> rows = {
        {"client", "string", "Only entries about this client (its name or id from list_clients; \"this computer\" for local shells).", false},
        {"account", "string", "Only entries about this saved account or login.", false},
        {"source", "string", "Who did it: person, ai_tool (an AI tool over MCP) or assistant (Ostrel's own assistant).", false},
        {"tool", "string", "An AI tool's name, such as run_command, write_file, delete_path, open_session.", false},
        {"text", "string", "Search the command line, path, target and details.", false},
        {"text_mode", "string", "How text is read: words (every word, the default), phrase (the exact phrase) or regex.", false},
        {"event", "string", "An event (session.connect, mcp.run) or a family (session, files, mcp, credential, tunnel, hostkey, client, backup, assistant).", false},
        {"kind", "string", "An entry kind: session, credential, admin, files, ai ...", false},
        {"ai_only", "boolean", "Only what AI tools or the assistant did.", false},
        {"denied_or_failed_only", "boolean", "Only entries that were refused or failed.", false},
        {"result", "string", "allowed, denied, failed, exit_nonzero or elevated.", false},
        {"connection_type", "string", "ssh, telnet, raw, serial, local, local:zsh, local:bash, local:fish, local:sh, local:other or unknown (older entries).", false},
        {"device", "string", "The computer the entry was made on.", false},
        {"within", "string", "A recent period: last_15m, last_hour, last_24h, last_7d or last_30d.", false},
        {"date_from", "string", "First day, yyyy-MM-dd (local time).", false},
        {"date_to", "string", "Last day, yyyy-MM-dd (local time).", false},
        {"time_from", "string", "Time of day HH:mm (local). With time_to a range; if it is later than time_to the range runs over midnight.", false},
        {"time_to", "string", "Time of day HH:mm (local).", false},
        {"outside_times", "boolean", "With time_from and time_to: entries outside that range, for example outside working hours.", false},
        {"limit", "integer", "How many entries, up to " + std::to_string(cap) + ". Default " + std::to_string(defaultLimit) + ".", false},
    };
    return rows;
}

bool enabled(const Workspace& workspace)
{
    return workspace.setting(enabledSetting) != "off";
}

AuditQuery parse(const Workspace& workspace, const ai::JSONObject& args)
{
    AuditQuery query;
    query.client = str(args, "client");
    if (query.client) {
        for (const auto& client : workspace.clients()) {
            if (platform::Text::asciiLowercased(*query.client) == client.id.description()) {
                query.client = client.name;
                break;
            }
        }
    }
    if (const auto within = str(args, "within")) {
        query.within = AuditPeriods::parse(*within);
        if (!query.within)
            throw ControlError("within must be last_15m, last_hour, last_24h, last_7d or last_30d.");
    }
    query.account = str(args, "account");
    query.source = choice(args, "source", AuditSource::Any, Sources);
    query.tool = str(args, "tool");
    query.text = str(args, "text");
    query.textMode = choice(args, "text_mode", AuditTextMode::Words, TextModes);
    query.event = str(args, "event");
    query.kind = str(args, "kind");
    query.aiOnly = flag(args, "ai_only");
    query.deniedOrFailedOnly = flag(args, "denied_or_failed_only");
    query.timeFrom = timeOf(args, "time_from");
    query.timeTo = timeOf(args, "time_to");
    query.outsideTimes = flag(args, "outside_times");
    query.dateFrom = dayOf(args, "date_from");
    query.dateTo = dayOf(args, "date_to");
    query.connection = str(args, "connection_type");
    query.result = choice(args, "result", AuditResultKind::Any, Results);
    query.device = str(args, "device");
    if (const auto problem = query.validate())
        throw ControlError(*problem);
    limitOf(args);
    return query;
}

int64_t limitOf(const ai::JSONObject& args)
{
    const ai::JSON* value = args.find("limit");
    if (!value || value->isNull())
        return defaultLimit;
    std::optional<int64_t> whole = value->intCase();
    if (const auto real = whole ? std::nullopt : value->doubleCase(); real && std::isfinite(*real) && std::trunc(*real) == *real &&
                                                                      std::fabs(*real) < 9e18)
        whole = static_cast<int64_t>(*real);
    if (!whole || *whole < 1 || *whole > cap)
        throw ControlError("limit must be a whole number from 1 to " + std::to_string(cap) + ".");
    return *whole;
}

Result search(const Workspace& workspace, const ai::JSONObject& args, const data::Timestamp& now,
              const platform::TimeZone& zone)
{
    return search(parse(workspace, args), args, workspace.auditEntries(), now, zone);
}

Result search(AuditQuery query, const ai::JSONObject& args, const std::vector<data::AuditEntry>& entries,
              const data::Timestamp& now, const platform::TimeZone& zone)
{
    const int64_t limit = limitOf(args);
    // A pattern that runs out of time is refused like a bad one.
    AuditView view = AuditFilter(query, now, zone).view(entries);
    if (view.error)
        throw ControlError(*view.error);
    const std::vector<data::AuditEntry>& matches = view.matches;
    const auto matched = static_cast<int64_t>(matches.size());
    const std::string total = std::to_string(entries.size());
    if (matches.empty())
        return {"No entries match (" + total + " in the log).", 0, std::move(query)};
    const size_t shown = std::min<size_t>(matches.size(), static_cast<size_t>(limit));
    std::string text = std::to_string(matched) + " of " + total + " entries match; showing the newest " +
                       std::to_string(shown) + ".\n";
    for (size_t i = 0; i < shown; ++i)
        text += (i ? "\n" : "") + AuditFilter::line(matches[i], zone);
    return {ai::Redactor::redact(text), matched, std::move(query)};
}

std::vector<std::string> usedFilters(const ai::JSONObject& args)
{
    std::vector<std::string> used;
    for (const auto& row : filters()) {
        if (row.name == "limit")
            continue;
        const bool given = row.type == "boolean" ? flag(args, row.name) : str(args, row.name).has_value();
        if (given)
            used.push_back(row.name);
    }
    return used;
}

} // namespace ControlAudit

} // namespace ostrel::core
