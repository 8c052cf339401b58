#include "OstrelAppCore/Audit/AuditFilter.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ostrel::core {

namespace {

using platform::Text::trimWhitespaceAndNewlines;

// Most of the log is ASCII; the full case mapping gives the same for it, far slower.
std::string lowercased(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return platform::Text::lowercased(text);
    return platform::Text::asciiLowercased(text);
}

void lowerInto(std::string_view text, std::string& out)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            out = platform::Text::lowercased(text);
            return;
        }
    }
    out.assign(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// Split at every Unicode white space; empty pieces dropped.
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (at > start)
                out.emplace_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
            start = i;
        }
    }
    if (length > start)
        out.emplace_back(text.substr(static_cast<size_t>(start)));
    return out;
}

using EventSet = std::unordered_set<std::string_view>;

const EventSet& clientEvents()
{
    static const EventSet events = {"session.connect", "session.close", "session.fail", "mcp.session",
                                    "mcp.run",         "mcp.input",     "mcp.files",    "mcp.tunnel",
                                    "tunnel.open",     "client.create", "client.edit",  "client.delete"};
    return events;
}

const EventSet& connectionEvents()
{
    static const EventSet events = {"session.connect", "session.close", "session.fail", "mcp.session", "mcp.run",
                                    "mcp.input",       "mcp.files",     "mcp.tunnel",   "tunnel.open"};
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

std::string auditMemberText(const data::JSONValue& value)
{
    if (auto text = value.stringValue())
        return *text;
    return value.text();
}

using Met = std::vector<std::string_view>;

// Distinct ignoring case (the form met first), empty ones dropped, in the collator's order.
std::vector<std::string> distinct(const Met& values, const platform::Collator& collator)
{
    // The log repeats few values many times: exact repeats go first, cheaply, and only the
    // values left are folded and keyed.
    std::unordered_set<std::string_view> exact;
    std::unordered_set<std::string> folded;
    std::vector<std::pair<std::string, std::string>> keyed;   // sort key, value
    for (const auto value : values) {
        if (value.empty() || !exact.insert(value).second || !folded.insert(platform::Text::caseFolded(value)).second)
            continue;
        keyed.emplace_back(collator.sortKey(value), std::string(value));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& item : keyed)
        out.push_back(std::move(item.second));
    return out;
}

} // namespace

AuditFilter::AuditFilter(AuditQuery query, data::Timestamp now, platform::TimeZone timeZone, AuditBudget budget)
    : m_query(std::move(query)), m_now(now), m_zone(std::move(timeZone)), m_budget(budget), m_error(m_query.validate())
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
    case AuditTextMode::Words:
        for (const auto& word : words(text))
            m_words.push_back(lowercased(word));
        break;
    case AuditTextMode::Phrase:
        m_phrase = lowercased(text);
        break;
    case AuditTextMode::Regex:
        if (!m_error)
            m_regex.emplace(text, platform::Regex::Option::CaseInsensitive, m_budget.perMatch);
        break;
    }
}

namespace {

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// The object's own lookup (the last exact key, else the last equal ignoring case) in one pass
// when every key is ASCII, as the log's keys are; every derivation of every entry asks it.
const data::JSONValue* lookup(const data::JSONObject& object, std::string_view key)
{
    if (!platform::Utf8::isAscii(key))
        return object.find(key);
    const data::JSONValue* folded = nullptr;
    for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
        if (it->key == key)
            return &it->value;
        if (!platform::Utf8::isAscii(it->key))
            return object.find(key);
        if (!folded && asciiEqualIgnoringCase(it->key, key))
            folded = &it->value;
    }
    return folded;
}

} // namespace

std::optional<std::string> AuditFilter::prop(const data::AuditEntry& entry, std::string_view key)
{
    if (!entry.detail || !entry.detail->objectValue())
        return std::nullopt;
    const data::JSONValue* member = lookup(*entry.detail->objectValue(), key);
    if (!member || member->isNull())
        return std::nullopt;
    return auditMemberText(*member);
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
    // Only these events name a tool; most of the log is neither.
    const std::string_view event = entry.event;
    if (!event.starts_with("mcp.") && event != "assistant.tool" && event != "credential.use")
        return std::nullopt;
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
    if (entry.event == "assistant.tool" || entry.event == "mcp.tool" || entry.event == "mcp.deny")
        return prop(entry, "tool");
    if (entry.event == "credential.use" && prop(entry, "via") == "ai tool")
        return std::string("open_session");
    return std::nullopt;
}

std::optional<std::string> AuditFilter::clientOf(const data::AuditEntry& entry)
{
    // The AI tools' sessions call this computer "this computer" and the tabs "This computer":
    // one client, counted and grouped once.
    const auto named = [](std::string client) {
        return lowercased(client) == "this computer" ? std::string("This computer") : client;
    };
    if (auto client = prop(entry, "client"); client && !client->empty())
        return named(*client);
    const bool about = clientEvents().contains(std::string_view(entry.event)) || entry.event.starts_with("files.")
        || entry.event == "assistant.tool";
    if (!about || !entry.target || entry.target->empty())
        return std::nullopt;
    const size_t path = entry.target->find(":/");
    return named(path != std::string::npos && path > 0 ? entry.target->substr(0, path) : *entry.target);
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
    if (connectionEvents().contains(std::string_view(entry.event)) || entry.event.starts_with("files."))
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

namespace {

// The haystack written into a buffer that a search reuses entry after entry.
void appendMember(std::string& out, const data::JSONValue& value)
{
    if (value.kind() == data::JSONValue::Kind::String || value.kind() == data::JSONValue::Kind::Time)
        out += *value.stringValue();
    else
        value.write(out);
}

} // namespace

void AuditFilter::writeHaystack(const data::AuditEntry& entry, std::string& out)
{
    out.clear();
    out += entry.event;
    out += ' ';
    if (const auto tool = toolOf(entry))
        out += *tool;
    out += ' ';
    if (const auto client = clientOf(entry))
        out += *client;
    out += ' ';
    if (entry.target)
        out += *entry.target;
    out += ' ';
    if (entry.device)
        out += *entry.device;
    out += ' ';
    out += connectionOf(entry);
    if (entry.detail && entry.detail->objectValue()) {
        for (const auto& member : entry.detail->objectValue()->members) {
            out += ' ';
            out += member.key;
            out += ": ";
            appendMember(out, member.value);
        }
    }
}

std::string AuditFilter::haystack(const data::AuditEntry& entry)
{
    std::string out;
    writeHaystack(entry, out);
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
    // Each derivation is worked out only when a criterion asks for it.
    if (q.source != AuditSource::Any || q.aiOnly) {
        const AuditSource source = sourceOf(entry);
        if ((q.source != AuditSource::Any && q.source != source) || (q.aiOnly && source == AuditSource::Person))
            return false;
    }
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
    const AuditResults r = q.deniedOrFailedOnly || q.result != AuditResultKind::Any ? resultsOf(entry) : AuditResults();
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
        // A span that is not a number or passes the tick range reaches past either end of time.
        const double ticks = std::round(*q.within * double(data::Timestamp::ticksPerSecond));
        const int64_t now = m_now.utcTicks();
        int64_t cutoff = 0;
        if (std::isnan(ticks) || ticks >= 9.2e18)
            cutoff = std::numeric_limits<int64_t>::min();
        else if (ticks <= -9.2e18)
            cutoff = std::numeric_limits<int64_t>::max();
        else {
            const auto span = static_cast<int64_t>(ticks);
            if (span < 0 && now > std::numeric_limits<int64_t>::max() + span)
                cutoff = std::numeric_limits<int64_t>::max();
            else
                cutoff = now - span;
        }
        if (entry.at.utcTicks() < cutoff)
            return false;
    }
    if (q.dateFrom || q.dateTo || q.timeFrom || q.timeTo) {
        const AuditClock clock = AuditClock::local(entry.at, m_zone);
        if ((q.dateFrom && clock.day < *q.dateFrom) || (q.dateTo && clock.day > *q.dateTo))
            return false;
        if ((q.timeFrom || q.timeTo)
            && inTimeRange(AuditTime(clock.hour, clock.minute), q.timeFrom, q.timeTo) == q.outsideTimes)
            return false;
    }
    return true;
}

std::optional<bool> AuditFilter::searchMatches(const data::AuditEntry& entry) const
{
    if (m_words.empty() && !m_phrase && !m_regex)
        return true;
    // One pair of buffers per thread: a search writes thousands of haystacks.
    thread_local std::string h;
    thread_local std::string l;
    writeHaystack(entry, h);
    if (m_regex) {
        try {
            return m_regex->contains(h);
        } catch (const platform::RegexError&) {
            return std::nullopt;
        }
    }
    lowerInto(h, l);
    for (const auto& word : m_words)
        if (!contains(l, word))
            return false;
    return !m_phrase || contains(l, *m_phrase);
}

bool AuditFilter::matches(const data::AuditEntry& entry) const
{
    return !m_error && passesFields(entry) && searchMatches(entry).value_or(false);
}

AuditView AuditFilter::view(const std::vector<data::AuditEntry>& entries) const
{
    AuditView view;
    view.total = static_cast<int64_t>(entries.size());
    if (m_error) {
        view.error = m_error;
        return view;
    }
    const auto deadline = std::chrono::steady_clock::now() + m_budget.total;
    for (const auto& entry : entries) {
        if (!passesFields(entry))
            continue;
        const std::optional<bool> found = searchMatches(entry);
        if (!found || (m_regex && std::chrono::steady_clock::now() > deadline)) {
            view.matches.clear();
            view.error = std::string(tookTooLong);
            return view;
        }
        if (*found)
            view.matches.push_back(entry);
    }
    std::stable_sort(view.matches.begin(), view.matches.end(), [oldest = m_query.oldest](const auto& a, const auto& b) {
        return oldest ? a.seq < b.seq : a.seq > b.seq;
    });
    return view;
}

std::vector<data::AuditEntry> AuditFilter::apply(const std::vector<data::AuditEntry>& entries) const
{
    return view(entries).matches;
}

AuditView AuditFilter::apply(const std::vector<data::AuditEntry>& entries, const AuditQuery& query,
                             const data::Timestamp& now, const platform::TimeZone& timeZone)
{
    return AuditFilter(query, now, timeZone).view(entries);
}

namespace {

// Values derived from the entries, kept while their views are sorted out.
template <class Pick>
std::vector<std::string> derived(const std::vector<data::AuditEntry>& entries, const platform::Collator& collator, Pick pick)
{
    std::vector<std::string> owned;
    owned.reserve(entries.size());
    for (const auto& entry : entries)
        if (auto value = pick(entry))
            owned.push_back(std::move(*value));
    return distinct(Met(owned.begin(), owned.end()), collator);
}

// Values the entries hold as fields: looked at in place.
template <class Pick>
std::vector<std::string> fields(const std::vector<data::AuditEntry>& entries, const platform::Collator& collator, Pick pick)
{
    Met values;
    values.reserve(entries.size());
    for (const auto& entry : entries)
        values.push_back(pick(entry));
    return distinct(values, collator);
}

} // namespace

std::vector<std::string> AuditFilter::clients(const std::vector<data::AuditEntry>& entries, const platform::Collator& collator)
{
    return derived(entries, collator, [](const auto& e) { return clientOf(e); });
}

std::vector<std::string> AuditFilter::tools(const std::vector<data::AuditEntry>& entries, const platform::Collator& collator)
{
    return derived(entries, collator, [](const auto& e) { return toolOf(e); });
}

std::vector<std::string> AuditFilter::devices(const std::vector<data::AuditEntry>& entries, const platform::Collator& collator)
{
    return fields(entries, collator, [](const auto& e) { return e.device ? std::string_view(*e.device) : std::string_view(); });
}

std::vector<std::string> AuditFilter::events(const std::vector<data::AuditEntry>& entries, const platform::Collator& collator)
{
    return fields(entries, collator, [](const auto& e) { return std::string_view(e.event); });
}

std::vector<std::string> AuditFilter::kinds(const std::vector<data::AuditEntry>& entries, const platform::Collator& collator)
{
    return fields(entries, collator, [](const auto& e) { return std::string_view(e.kind); });
}

} // namespace ostrel::core
