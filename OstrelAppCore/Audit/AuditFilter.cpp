#include "OstrelAppCore/Audit/AuditFilter.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace ostrel::core {

namespace {

using platform::Text::lowercased;
using platform::Text::trimWhitespaceAndNewlines;

const std::set<std::string, std::less<>>& clientEvents()
{
    static const std::set<std::string, std::less<>> events = {
        "session.connect", "session.close", "session.fail", "mcp.session", "mcp.run", "mcp.input",
        "mcp.files", "mcp.tunnel", "tunnel.open", "client.create", "client.edit", "client.delete"};
    return events;
}

const std::set<std::string, std::less<>>& connectionEvents()
{
    static const std::set<std::string, std::less<>> events = {"session.connect", "session.close", "session.fail",
                                                             "mcp.session", "mcp.run", "mcp.input", "mcp.files",
                                                             "mcp.tunnel", "tunnel.open"};
    return events;
}

bool isThisComputer(std::string_view needle)
{
    return needle == "this mac" || needle == "this pc" || needle == "local" || needle == "this computer";
}

std::optional<std::string> needle(const std::optional<std::string>& text)
{
    if (!AuditQuery::has(text))
        return std::nullopt;
    return lowercased(trimWhitespaceAndNewlines(*text));
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// A decimal integer within 64 bits, with an optional sign, and nothing else.
std::optional<int64_t> integerOf(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::string_view trimmedSpacesAndTabs(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string memberText(const data::JSONValue& value)
{
    if (auto text = value.stringValue())
        return *text;
    return value.text();
}

std::vector<AuditCount> counted(const std::vector<std::optional<std::string>>& keys, size_t top)
{
    std::map<std::string, int64_t> counts;
    for (const auto& key : keys)
        if (key && !key->empty())
            ++counts[*key];
    std::vector<AuditCount> out;
    for (auto& [key, count] : counts)
        out.push_back({key, count});
    std::stable_sort(out.begin(), out.end(), [](const AuditCount& a, const AuditCount& b) {
        if (a.count != b.count)
            return a.count > b.count;
        return platform::Text::compareCaseInsensitive(a.key, b.key) < 0;
    });
    if (out.size() > top)
        out.resize(top);
    return out;
}

std::string joined(const std::vector<AuditCount>& counts)
{
    std::string out;
    for (const auto& item : counts)
        out += (out.empty() ? "" : ", ") + item.key + " " + std::to_string(item.count);
    return out;
}

} // namespace

AuditFilter::AuditFilter(AuditQuery query, data::Timestamp now, platform::TimeZone timeZone)
    : m_query(std::move(query)), m_now(now), m_zone(std::move(timeZone)), m_error(m_query.validate())
{
    m_client = needle(m_query.client);
    m_account = needle(m_query.account);
    m_device = needle(m_query.device);
    m_tool = needle(m_query.tool);
    m_event = needle(m_query.event);
    m_kind = needle(m_query.kind);
    m_connection = needle(m_query.connection);
    if (!AuditQuery::has(m_query.text))
        return;
    const std::string text = trimWhitespaceAndNewlines(*m_query.text);
    switch (m_query.textMode) {
    case AuditTextMode::Words: {
        size_t start = 0;
        const std::string lower = lowercased(text);
        for (size_t i = 0; i <= lower.size(); ++i) {
            if (i == lower.size() || lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\r') {
                if (i > start)
                    m_words.push_back(lower.substr(start, i - start));
                start = i + 1;
            }
        }
        break;
    }
    case AuditTextMode::Phrase:
        m_phrase = lowercased(text);
        break;
    case AuditTextMode::Regex:
        if (!m_error)
            m_regex.emplace(text, platform::Regex::Option::CaseInsensitive);
        break;
    }
}

std::optional<std::string> AuditFilter::prop(const data::AuditEntry& entry, std::string_view key)
{
    if (!entry.detail || !entry.detail->objectValue())
        return std::nullopt;
    const data::JSONValue* member = entry.detail->objectValue()->find(key);
    if (!member || member->isNull())
        return std::nullopt;
    return memberText(*member);
}

AuditSource AuditFilter::sourceOf(const data::AuditEntry& entry)
{
    if (entry.event.starts_with("assistant."))
        return AuditSource::Assistant;
    if (entry.event.starts_with("mcp.") || prop(entry, "via") == "ai tool")
        return AuditSource::AiTool;
    return AuditSource::Person;
}

std::optional<std::string> AuditFilter::toolOf(const data::AuditEntry& entry)
{
    static const std::map<std::string, std::string, std::less<>> plain = {
        {"mcp.run", "run_command"}, {"mcp.input", "send_input"}, {"mcp.session", "open_session"},
        {"mcp.tunnel", "open_tunnel"}, {"mcp.audit", "search_audit"}};
    if (const auto found = plain.find(entry.event); found != plain.end())
        return found->second;
    if (entry.event == "mcp.files") {
        static const std::map<std::string, std::string, std::less<>> did = {
            {"read", "read_file"}, {"write", "write_file"}, {"delete", "delete_path"}, {"upload", "upload_file"},
            {"download", "download_file"}, {"mkdir", "make_directory"}, {"rename", "rename_path"}};
        const auto value = prop(entry, "did");
        const auto found = value ? did.find(*value) : did.end();
        return found == did.end() ? std::string("files") : found->second;
    }
    if (entry.event == "mcp.edit")
        return prop(entry, "what") == "snippet" ? "save_snippet" : "save_client";
    if (entry.event == "assistant.tool")
        return prop(entry, "tool");
    if (entry.event == "credential.use" && prop(entry, "via") == "ai tool")
        return std::string("open_session");
    return std::nullopt;
}

std::optional<std::string> AuditFilter::clientOf(const data::AuditEntry& entry)
{
    if (auto client = prop(entry, "client"); client && !client->empty())
        return client;
    const bool about = clientEvents().contains(entry.event) || entry.event.starts_with("files.") || entry.event == "assistant.tool";
    if (!about || !entry.target || entry.target->empty())
        return std::nullopt;
    const size_t path = entry.target->find(":/");
    return path != std::string::npos && path > 0 ? entry.target->substr(0, path) : *entry.target;
}

std::string AuditFilter::connectionOf(const data::AuditEntry& entry)
{
    if (auto protocol = prop(entry, "protocol"); protocol && !protocol->empty()) {
        const std::string p = lowercased(*protocol);
        if (p != "local")
            return p;
        const auto shell = prop(entry, "shell");
        return shell && !shell->empty() ? "local:" + lowercased(*shell) : std::string("local");
    }
    if (connectionEvents().contains(entry.event) || entry.event.starts_with("files."))
        return "unknown";
    return {};
}

AuditResults AuditFilter::resultsOf(const data::AuditEntry& entry)
{
    AuditResults results;
    const auto result = prop(entry, "result");
    results.denied = entry.event == "mcp.deny" || result == "denied";
    results.failed = entry.event.ends_with(".fail") || result == "failed" || prop(entry, "error").has_value()
        || prop(entry, "failed") == "true";
    auto exit = prop(entry, "exit");
    if (!exit)
        exit = prop(entry, "exit_code");
    if (exit) {
        const auto code = integerOf(trimmedSpacesAndTabs(*exit));
        results.exitNonZero = code && *code != 0;
    }
    results.elevated = prop(entry, "elevated") == "true";
    return results;
}

std::string AuditFilter::sourceName(AuditSource source)
{
    switch (source) {
    case AuditSource::Person:
        return "person";
    case AuditSource::AiTool:
        return "AI tool";
    case AuditSource::Assistant:
        return "assistant";
    case AuditSource::Any:
        break;
    }
    return "any";
}

std::string AuditFilter::haystack(const data::AuditEntry& entry)
{
    std::string out = entry.event + " " + toolOf(entry).value_or("") + " " + clientOf(entry).value_or("") + " "
        + entry.target.value_or("") + " " + entry.device.value_or("") + " " + connectionOf(entry);
    if (entry.detail && entry.detail->objectValue())
        for (const auto& member : entry.detail->objectValue()->members)
            out += " " + member.key + ": " + memberText(member.value);
    return out;
}

std::string AuditFilter::detailText(const data::AuditEntry& entry)
{
    if (!entry.detail || !entry.detail->objectValue())
        return {};
    std::string out;
    for (const auto& member : entry.detail->objectValue()->members)
        out += (out.empty() ? "" : ", ") + member.key + ": " + memberText(member.value);
    return out;
}

std::string AuditFilter::line(const data::AuditEntry& entry, const platform::TimeZone& zone)
{
    constexpr size_t DetailCut = 240;
    std::string out = "#" + std::to_string(entry.seq) + " " + AuditClock::local(entry.at, zone).text(true) + " [" +
                      sourceName(sourceOf(entry)) + "] " + entry.event;
    if (const auto tool = toolOf(entry))
        out += " (" + *tool + ")";
    if (entry.target && !entry.target->empty())
        out += " " + *entry.target;
    if (const std::string connection = connectionOf(entry); !connection.empty())
        out += " via " + connection;
    if (const std::string detail = detailText(entry); !detail.empty()) {
        const std::string kept = platform::Text::prefixGraphemes(detail, DetailCut);
        out += " | " + kept + (kept.size() < detail.size() ? "\u2026" : "");
    }
    if (entry.device && !entry.device->empty())
        out += " @" + *entry.device;
    return out;
}

bool AuditFilter::eventIs(std::string_view event, std::string_view needle)
{
    const std::string e = lowercased(event);
    if (e == needle)
        return true;
    std::string_view stem = needle;
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '*'))
        stem.remove_suffix(1);
    return e.starts_with(std::string(stem) + ".");
}

bool AuditFilter::clientMatches(const data::AuditEntry& entry, std::string_view needle)
{
    const auto client = clientOf(entry);
    if (!client)
        return false;
    const std::string c = lowercased(*client);
    if (contains(c, needle))
        return true;
    if (!isThisComputer(needle))
        return false;
    return c == "this mac" || c == "this pc" || connectionOf(entry).starts_with("local");
}

bool AuditFilter::accountMatches(const data::AuditEntry& entry, std::string_view needle)
{
    if ((entry.event.starts_with("credential.") || entry.event.starts_with("account."))
        && contains(lowercased(entry.target.value_or("")), needle))
        return true;
    for (const char* key : {"account", "username", "user", "login"})
        if (const auto value = prop(entry, key); value && contains(lowercased(*value), needle))
            return true;
    return false;
}

bool AuditFilter::connectionMatches(std::string_view connection, std::string_view needle)
{
    if (connection.empty())
        return false;
    return connection == needle || (needle == "local" && connection.starts_with("local:"));
}

bool AuditFilter::inTimeRange(const AuditTime& time, const std::optional<AuditTime>& from, const std::optional<AuditTime>& to)
{
    const int m = time.minuteOfDay();
    if (!from && !to)
        return true;
    if (!from)
        return m <= to->minuteOfDay();
    if (!to)
        return m >= from->minuteOfDay();
    if (to->minuteOfDay() < from->minuteOfDay())
        return m >= from->minuteOfDay() || m <= to->minuteOfDay();
    return m >= from->minuteOfDay() && m <= to->minuteOfDay();
}

bool AuditFilter::passesFields(const data::AuditEntry& entry) const
{
    const AuditQuery& q = m_query;
    const AuditSource source = sourceOf(entry);
    if ((q.source != AuditSource::Any && q.source != source) || (q.aiOnly && source == AuditSource::Person))
        return false;
    if (q.actor && (!entry.actor || *entry.actor != *q.actor))
        return false;
    if ((q.seqFrom && entry.seq < *q.seqFrom) || (q.seqTo && entry.seq > *q.seqTo))
        return false;
    if (m_kind && lowercased(entry.kind) != *m_kind)
        return false;
    if (m_event && !eventIs(entry.event, *m_event))
        return false;
    if (m_tool && lowercased(toolOf(entry).value_or("")) != *m_tool)
        return false;
    if (m_device && !contains(lowercased(entry.device.value_or("")), *m_device))
        return false;
    const AuditResults r = resultsOf(entry);
    if (q.deniedOrFailedOnly && !r.denied && !r.failed)
        return false;
    switch (q.result) {
    case AuditResultKind::Any:
        break;
    case AuditResultKind::Allowed:
        if (r.denied || r.failed)
            return false;
        break;
    case AuditResultKind::Denied:
        if (!r.denied)
            return false;
        break;
    case AuditResultKind::Failed:
        if (!r.failed)
            return false;
        break;
    case AuditResultKind::DeniedOrFailed:
        if (!r.denied && !r.failed)
            return false;
        break;
    case AuditResultKind::ExitNonZero:
        if (!r.exitNonZero)
            return false;
        break;
    case AuditResultKind::Elevated:
        if (!r.elevated)
            return false;
        break;
    }
    if ((m_client && !clientMatches(entry, *m_client)) || (m_account && !accountMatches(entry, *m_account))
        || (m_connection && !connectionMatches(connectionOf(entry), *m_connection)))
        return false;
    if (q.within) {
        // A span past the tick range keeps every entry rather than overflowing.
        const double ticks = std::round(*q.within * data::Timestamp::ticksPerSecond);
        if (std::isfinite(ticks) && std::fabs(ticks) < 9e18) {
            const int64_t span = static_cast<int64_t>(ticks);
            const int64_t now = m_now.utcTicks();
            const bool overflows = span > 0 && now < std::numeric_limits<int64_t>::min() + span;
            if (!overflows && entry.at.utcTicks() < now - span)
                return false;
        }
    }
    if (q.dateFrom || q.dateTo || q.timeFrom || q.timeTo) {
        const AuditClock clock = AuditClock::local(entry.at, m_zone);
        if ((q.dateFrom && clock.day < *q.dateFrom) || (q.dateTo && clock.day > *q.dateTo))
            return false;
        if ((q.timeFrom || q.timeTo)
            && inTimeRange(AuditTime::clamped(clock.hour, clock.minute), q.timeFrom, q.timeTo) == q.outsideTimes)
            return false;
    }
    return true;
}

bool AuditFilter::matches(const data::AuditEntry& entry) const
{
    if (m_error || !passesFields(entry))
        return false;
    if (m_words.empty() && !m_phrase && !m_regex)
        return true;
    const std::string h = haystack(entry);
    const std::string l = lowercased(h);
    for (const auto& word : m_words)
        if (!contains(l, word))
            return false;
    if (m_phrase && !contains(l, *m_phrase))
        return false;
    if (m_regex) {
        try {
            return m_regex->contains(h);
        } catch (const platform::RegexError&) {
            return false;
        }
    }
    return true;
}

std::vector<data::AuditEntry> AuditFilter::apply(const std::vector<data::AuditEntry>& entries) const
{
    if (m_error)
        return {};
    std::vector<data::AuditEntry> out;
    for (const auto& entry : entries)
        if (matches(entry))
            out.push_back(entry);
    std::stable_sort(out.begin(), out.end(), [oldest = m_query.oldest](const auto& a, const auto& b) {
        return oldest ? a.seq < b.seq : a.seq > b.seq;
    });
    return out;
}

AuditSummary AuditFilter::summarise(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& zone)
{
    AuditSummary summary;
    std::vector<std::optional<std::string>> clients, tools, days, events;
    for (const auto& entry : entries) {
        ++summary.count;
        switch (sourceOf(entry)) {
        case AuditSource::Person:
            ++summary.person;
            break;
        case AuditSource::AiTool:
            ++summary.aiTool;
            break;
        case AuditSource::Assistant:
            ++summary.assistant;
            break;
        case AuditSource::Any:
            break;
        }
        const AuditResults results = resultsOf(entry);
        summary.denied += results.denied;
        summary.failed += results.failed;
        if (!summary.first || entry.at < *summary.first)
            summary.first = entry.at;
        if (!summary.last || entry.at > *summary.last)
            summary.last = entry.at;
        clients.push_back(clientOf(entry));
        tools.push_back(toolOf(entry));
        days.push_back(AuditClock::local(entry.at, zone).day.text());
        events.push_back(entry.event);
    }
    summary.byClient = counted(clients, 10);
    summary.byTool = counted(tools, 10);
    summary.byDay = counted(days, 14);
    std::sort(summary.byDay.begin(), summary.byDay.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    summary.byEvent = counted(events, 10);
    return summary;
}

std::string AuditFilter::summaryText(const AuditSummary& s, const platform::TimeZone& zone)
{
    if (s.count < 1 || !s.first || !s.last)
        return "No entries.";
    std::string out = std::to_string(s.count) + " entries from " + AuditClock::local(*s.first, zone).text(false) + " to " +
                      AuditClock::local(*s.last, zone).text(false) + ". By the person " + std::to_string(s.person) +
                      ", by AI tools " + std::to_string(s.aiTool) + ", by the assistant " + std::to_string(s.assistant) +
                      ". Denied " + std::to_string(s.denied) + ", failed " + std::to_string(s.failed) + ".";
    const std::pair<const char*, const std::vector<AuditCount>*> lists[] = {
        {"Per client: ", &s.byClient}, {"Per tool: ", &s.byTool}, {"Per day: ", &s.byDay}, {"Per event: ", &s.byEvent}};
    for (const auto& [label, list] : lists)
        if (!list->empty())
            out += std::string("\n") + label + joined(*list) + ".";
    return out;
}

} // namespace ostrel::core
