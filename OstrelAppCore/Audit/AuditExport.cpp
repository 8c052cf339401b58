// The texts made of audit entries: the export rows, CSV and JSON, and the one-line text.

#include "OstrelAppCore/Audit/AuditFilter.h"

#include "OstrelData/JSONString.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"
#include "OstrelPlatform/Utf8.h"

namespace ostrel::core {

namespace {

std::string memberText(const data::JSONValue& value)
{
    if (auto text = value.stringValue())
        return *text;
    return value.text();
}

std::string resultWord(const AuditResults& results)
{
    return results.denied ? "denied" : results.failed ? "failed" : "allowed";
}

// The first Unicode scalar of a text, or 0.
char32_t firstScalar(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    return platform::Utf8::sequenceAt(bytes, bytes + text.size()).scalar;
}

// A spreadsheet runs a cell that begins like a formula; the quote makes it text.
std::string csvCell(std::string_view cell)
{
    std::string out;
    const char32_t first = firstScalar(cell);
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r')
        out += '\'';
    out += cell;
    if (out.find_first_of("\n\r\",") == std::string::npos)
        return out;
    std::string quotedCell = "\"";
    for (const char c : out) {
        if (c == '"')
            quotedCell += '"';
        quotedCell += c;
    }
    return quotedCell + "\"";
}

void indent(std::string& out, int level)
{
    out.append(static_cast<size_t>(level < 0 ? 0 : level) * 2, ' ');
}

} // namespace

const std::vector<std::string>& AuditFilter::columns()
{
    static const std::vector<std::string> names = {"seq",    "time",   "source",     "event",  "kind",   "tool",
                                                   "client", "target", "connection", "result", "device", "details"};
    return names;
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

std::vector<std::string> AuditFilter::row(const data::AuditEntry& entry, const platform::TimeZone& timeZone)
{
    return {std::to_string(entry.seq),
            AuditClock::local(entry.at, timeZone).withOffset(),
            sourceName(sourceOf(entry)),
            entry.event,
            entry.kind,
            toolOf(entry).value_or(""),
            clientOf(entry).value_or(""),
            entry.target.value_or(""),
            connectionOf(entry),
            resultWord(resultsOf(entry)),
            entry.device.value_or(""),
            detailText(entry)};
}

std::string AuditFilter::toCsv(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& timeZone)
{
    std::string out;
    const auto write = [&out](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i)
            out += (i ? "," : "") + csvCell(cells[i]);
        out += "\r\n";
    };
    write(columns());
    for (const auto& entry : entries)
        write(row(entry, timeZone));
    return out;
}

std::string AuditFilter::toJson(const std::vector<data::AuditEntry>& entries, const platform::TimeZone& timeZone)
{
    data::JSONValue::Array objects;
    objects.reserve(entries.size());
    for (const auto& entry : entries) {
        const std::vector<std::string> cells = row(entry, timeZone);
        data::JSONObject object;
        object.members.emplace_back("seq", data::JSONValue(entry.seq));
        for (size_t i = 1; i <= 10; ++i)
            object.members.emplace_back(columns()[i], data::JSONValue(cells[i]));
        object.members.emplace_back("detail", entry.detail.value_or(data::JSONValue()));
        objects.emplace_back(std::move(object));
    }
    std::string out;
    pretty(data::JSONValue(std::move(objects)), 0, out);
    return out;
}

void AuditFilter::pretty(const data::JSONValue& value, int level, std::string& out)
{
    if (const auto* time = value.timeValue()) {
        out += quoted(time->jsonText());
        return;
    }
    if (value.kind() == data::JSONValue::Kind::String) {
        out += quoted(*value.stringValue());
        return;
    }
    if (const auto* array = value.arrayValue(); array && !array->empty()) {
        out += "[\n";
        for (size_t i = 0; i < array->size(); ++i) {
            indent(out, level + 1);
            pretty((*array)[i], level + 1, out);
            out += i + 1 < array->size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += "]";
        return;
    }
    if (const auto* object = value.objectValue(); object && !object->members.empty()) {
        out += "{\n";
        for (size_t i = 0; i < object->members.size(); ++i) {
            indent(out, level + 1);
            out += quoted(object->members[i].key) + ": ";
            pretty(object->members[i].value, level + 1, out);
            out += i + 1 < object->members.size() ? ",\n" : "\n";
        }
        indent(out, level);
        out += "}";
        return;
    }
    value.write(out);
}

std::string AuditFilter::quoted(std::string_view text)
{
    return data::quotedJSON(text);
}

std::string AuditFilter::line(const data::AuditEntry& entry, const platform::TimeZone& timeZone)
{
    constexpr size_t DetailCut = 240;
    std::string out = "#" + std::to_string(entry.seq) + " " + AuditClock::local(entry.at, timeZone).text(true) + " [" +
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

} // namespace ostrel::core
