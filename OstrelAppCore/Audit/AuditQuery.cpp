#include "OstrelAppCore/Audit/AuditQuery.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace ostrel::core {

namespace {

using data::JSONValue;

struct Names {
    std::string_view raw;
    std::string_view label;
};

constexpr Names SourceNames[] = {
    {"Any", "Anyone"}, {"Person", "You"}, {"AiTool", "AI tool (MCP)"}, {"Assistant", "The assistant"}};
constexpr Names TextModeNames[] = {{"Words", "Every word"}, {"Phrase", "Exact phrase"}, {"Regex", "Regex"}};
constexpr Names ResultNames[] = {{"Any", "Any result"},
                                 {"Allowed", "Allowed"},
                                 {"Denied", "Denied"},
                                 {"Failed", "Failed"},
                                 {"DeniedOrFailed", "Denied or failed"},
                                 {"ExitNonZero", "Exit code not zero"},
                                 {"Elevated", "Elevated (sudo)"}};
constexpr Names GroupNames[] = {
    {"none", "No grouping"}, {"client", "By client"}, {"day", "By day"}, {"tool", "By tool"}, {"source", "By source"}};

std::string_view trimmedSpacesAndTabs(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A decimal number (digits, an optional fraction, an optional sign); no exponent, no words.
std::optional<double> decimalNumber(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-')
        digits.remove_prefix(1);
    const size_t point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
    const auto isDigits = [](std::string_view part) {
        return part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if ((whole.empty() && fraction.empty()) || !isDigits(whole) || !isDigits(fraction))
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string twoDigits(int64_t value)
{
    std::string out = std::to_string(value);
    return out.size() < 2 ? "0" + out : out;
}

template <class E, size_t N>
std::optional<E> choiceOf(const JSONValue& value, const Names (&names)[N], const auto& cases)
{
    if (const auto text = value.stringValue()) {
        const std::string lower = platform::Text::lowercased(*text);
        for (size_t i = 0; i < N; ++i)
            if (platform::Text::lowercased(names[i].raw) == lower)
                return cases[i];
        return std::nullopt;
    }
    if (value.kind() == JSONValue::Kind::Number)
        if (const auto index = value.intValue(); index && *index >= 0 && *index < static_cast<int64_t>(N))
            return cases[static_cast<size_t>(*index)];
    return std::nullopt;
}

} // namespace

std::string_view toString(AuditSource value) { return SourceNames[static_cast<size_t>(value)].raw; }
std::string_view toString(AuditTextMode value) { return TextModeNames[static_cast<size_t>(value)].raw; }
std::string_view toString(AuditResultKind value) { return ResultNames[static_cast<size_t>(value)].raw; }
std::string_view toString(AuditGroupBy value) { return GroupNames[static_cast<size_t>(value)].raw; }
std::string_view label(AuditSource value) { return SourceNames[static_cast<size_t>(value)].label; }
std::string_view label(AuditTextMode value) { return TextModeNames[static_cast<size_t>(value)].label; }
std::string_view label(AuditResultKind value) { return ResultNames[static_cast<size_t>(value)].label; }
std::string_view label(AuditGroupBy value) { return GroupNames[static_cast<size_t>(value)].label; }

bool AuditQuery::has(const std::optional<std::string>& text)
{
    return text && !platform::Text::trimWhitespaceAndNewlines(*text).empty();
}

std::optional<std::string> AuditQuery::validate() const
{
    if (textMode == AuditTextMode::Regex && has(text)) {
        const std::string pattern = platform::Text::trimWhitespaceAndNewlines(*text);
        try {
            platform::Regex{pattern};
        } catch (const platform::RegexError& error) {
            std::string description = error.problem().empty() ? std::string("its syntax is not valid") : error.problem();
            // ICU stops just after what it could not read: that character's place, counted from 1.
            if (const auto offset = error.offset()) {
                if (*offset >= platform::Text::codePointCount(pattern))
                    description += " (at the end)";
                else
                    description += " (at character " + std::to_string(std::max<size_t>(*offset, 1)) + ")";
            }
            return "The search is not a valid regular expression: " + description + ".";
        }
    }
    if (dateFrom && dateTo && *dateTo < *dateFrom)
        return std::string("The first date is after the last date.");
    return std::nullopt;
}

int AuditQuery::activeCount() const
{
    const bool items[] = {has(client), has(account), source != AuditSource::Any, has(tool), has(text), has(event),
                          has(kind), aiOnly, deniedOrFailedOnly, timeFrom || timeTo, within.has_value(),
                          dateFrom || dateTo, has(connection), result != AuditResultKind::Any, has(device),
                          actor.has_value(), seqFrom || seqTo};
    int count = 0;
    for (const bool item : items)
        count += item;
    return count;
}

data::JSONValue AuditQuery::json() const
{
    data::JSONObject out;
    const auto text = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            out.set(key, *value);
    };
    const auto flag = [&](const char* key, bool value) {
        if (value)
            out.set(key, true);
    };
    const auto time = [&](const char* key, const std::optional<AuditTime>& value) {
        if (value)
            out.set(key, value->text() + ":00");
    };
    const auto day = [&](const char* key, const std::optional<AuditDay>& value) {
        if (value)
            out.set(key, value->text());
    };
    text("Client", client);
    text("Account", account);
    if (source != AuditSource::Any)
        out.set("Source", std::string(toString(source)));
    text("Tool", tool);
    text("Text", this->text);
    if (textMode != AuditTextMode::Words)
        out.set("TextMode", std::string(toString(textMode)));
    text("Event", event);
    text("Kind", kind);
    flag("AiOnly", aiOnly);
    flag("DeniedOrFailedOnly", deniedOrFailedOnly);
    time("TimeFrom", timeFrom);
    time("TimeTo", timeTo);
    flag("OutsideTimes", outsideTimes);
    if (within)
        out.set("Within", spanText(*within));
    day("DateFrom", dateFrom);
    day("DateTo", dateTo);
    text("Connection", connection);
    if (result != AuditResultKind::Any)
        out.set("Result", std::string(toString(result)));
    text("Device", device);
    if (actor)
        out.set("Actor", actor->description());
    if (seqFrom)
        out.set("SeqFrom", *seqFrom);
    if (seqTo)
        out.set("SeqTo", *seqTo);
    flag("Oldest", oldest);
    return out;
}

std::optional<AuditQuery> AuditQuery::fromJson(const data::JSONValue& json)
{
    const data::JSONObject* object = json.objectValue();
    if (!object)
        return std::nullopt;
    bool bad = false;
    // A missing member and JSON null read alike: nothing set, nothing wrong.
    const auto member = [&](const char* key) -> const JSONValue* {
        const JSONValue* value = object->find(key);
        return value && !value->isNull() ? value : nullptr;
    };
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const JSONValue* value = member(key);
        return value ? value->stringValue() : std::nullopt;
    };
    const auto flag = [&](const char* key) {
        const JSONValue* value = member(key);
        return value && value->boolValue().value_or(false);
    };
    const auto read = [&](const char* key, auto reader) {
        using Result = decltype(reader(std::string()));
        const JSONValue* value = member(key);
        if (!value)
            return Result();
        const auto string = value->stringValue();
        Result result = string ? reader(*string) : Result();
        bad = bad || !result;
        return result;
    };
    const auto choice = [&](const char* key, auto fallback, const auto& names, const auto& cases) {
        const JSONValue* value = member(key);
        if (!value)
            return fallback;
        const auto chosen = choiceOf<decltype(fallback)>(*value, names, cases);
        bad = bad || !chosen;
        return chosen.value_or(fallback);
    };
    AuditQuery query;
    query.client = text("Client");
    query.account = text("Account");
    query.source = choice("Source", AuditSource::Any, SourceNames, auditSources);
    query.tool = text("Tool");
    query.text = text("Text");
    query.textMode = choice("TextMode", AuditTextMode::Words, TextModeNames, auditTextModes);
    query.event = text("Event");
    query.kind = text("Kind");
    query.aiOnly = flag("AiOnly");
    query.deniedOrFailedOnly = flag("DeniedOrFailedOnly");
    query.timeFrom = read("TimeFrom", [](const std::string& s) { return AuditTime::parse(s); });
    query.timeTo = read("TimeTo", [](const std::string& s) { return AuditTime::parse(s); });
    query.outsideTimes = flag("OutsideTimes");
    query.within = read("Within", [](const std::string& s) { return span(s); });
    query.dateFrom = read("DateFrom", [](const std::string& s) { return AuditDay::parse(s); });
    query.dateTo = read("DateTo", [](const std::string& s) { return AuditDay::parse(s); });
    query.connection = text("Connection");
    query.result = choice("Result", AuditResultKind::Any, ResultNames, auditResultKinds);
    query.device = text("Device");
    query.actor = read("Actor", [](const std::string& s) { return data::Guid::parse(s); });
    if (const JSONValue* value = member("SeqFrom"))
        query.seqFrom = value->int64Value();
    if (const JSONValue* value = member("SeqTo"))
        query.seqTo = value->int64Value();
    query.oldest = flag("Oldest");
    if (bad)
        return std::nullopt;
    return query;
}

std::string AuditQuery::spanText(double seconds)
{
    constexpr int64_t TicksPerDay = data::Timestamp::ticksPerDay;
    constexpr int64_t TicksPerSecond = data::Timestamp::ticksPerSecond;
    // Past the tick range (or not a number at all) the largest span is written: a damaged saved
    // value must not stop the page.
    const double wanted = std::isnan(seconds) || seconds <= 0 ? 0.0 : std::round(seconds * double(TicksPerSecond));
    const int64_t ticks = wanted >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(wanted);
    const int64_t days = ticks / TicksPerDay;
    const int64_t rest = ticks % TicksPerDay;
    const int64_t whole = rest / TicksPerSecond;
    const int64_t fraction = rest % TicksPerSecond;
    std::string out = days > 0 ? std::to_string(days) + "." : std::string();
    out += twoDigits(whole / 3600) + ":" + twoDigits(whole % 3600 / 60) + ":" + twoDigits(whole % 60);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        out += "." + std::string(7 - digits.size(), '0') + digits;
    }
    return out;
}

std::optional<double> AuditQuery::span(std::string_view given)
{
    const std::string_view text = trimmedSpacesAndTabs(given);
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() != 3)
        return std::nullopt;
    int64_t days = 0;
    std::string_view hoursText = parts[0];
    if (const size_t dot = parts[0].find('.'); dot != std::string_view::npos) {
        const auto dayCount = platform::Text::wholeNumber(parts[0].substr(0, dot));
        if (!dayCount || *dayCount < 0)
            return std::nullopt;
        days = *dayCount;
        hoursText = parts[0].substr(dot + 1);
    }
    const auto hours = platform::Text::wholeNumber(hoursText);
    const auto minutes = platform::Text::wholeNumber(parts[1]);
    const auto seconds = decimalNumber(parts[2]);
    if (!hours || *hours < 0 || *hours > 23 || !minutes || *minutes < 0 || *minutes > 59 || !seconds || *seconds < 0
        || *seconds >= 60)
        return std::nullopt;
    return double(days) * 86400 + double(*hours) * 3600 + double(*minutes) * 60 + *seconds;
}

} // namespace ostrel::core
