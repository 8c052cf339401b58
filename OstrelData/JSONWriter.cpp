// The JSON text writers. write(): compact (no blanks or line breaks) and pure ASCII;
// everything outside printable ASCII, and the characters that are unsafe inside markup
// (" & ' + < > `), is written as an escape with upper-case digits, so the text can be embedded
// anywhere. writeSorted(): compact, keys sorted, UTF-8 as it is, only the required escapes.

#include "OstrelData/JSONValue.h"

#include "OstrelPlatform/Utf8.h"

#include <algorithm>
#include <array>

namespace ostrel::data {

namespace {

constexpr char Hex[] = "0123456789ABCDEF";

// 1 for the bytes written as they are.
constexpr std::array<bool, 256> SafeBytes = [] {
    std::array<bool, 256> safe{};
    for (int c = 0x20; c <= 0x7E; ++c)
        safe[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("\"&'+<>`\\"))
        safe[static_cast<uint8_t>(c)] = false;
    return safe;
}();

void appendUnit(std::string& out, uint32_t unit)
{
    const char escape[] = {'\\', 'u', Hex[(unit >> 12) & 0xF], Hex[(unit >> 8) & 0xF], Hex[(unit >> 4) & 0xF],
                           Hex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

void appendAsciiEscape(std::string& out, uint8_t c)
{
    switch (c) {
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    case '\\': out.append("\\\\"); return;
    default: appendUnit(out, c);
    }
}

void writeString(std::string& out, std::string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    out.push_back('"');
    while (p < end) {
        const uint8_t* run = p;
        while (p < end && SafeBytes[*p])
            ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end)
            break;
        if (*p < 0x80) {
            appendAsciiEscape(out, *p++);
            continue;
        }
        // Text made in code may hold invalid UTF-8; each maximal invalid part becomes U+FFFD.
        const platform::Utf8::Sequence sequence = platform::Utf8::sequenceAt(p, end);
        p += sequence.length;
        const char32_t code = sequence.scalar;
        if (code >= 0x10000) {
            appendUnit(out, 0xD800 + ((code - 0x10000) >> 10));
            appendUnit(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            appendUnit(out, code);
        }
    }
    out.push_back('"');
}

} // namespace

void JSONValue::write(std::string& out) const
{
    switch (kind()) {
    case Kind::Null:
        out.append("null");
        return;
    case Kind::Bool:
        out.append(m_bytes[0] ? "true" : "false");
        return;
    case Kind::Number:
        out.append(*numberText());
        return;
    case Kind::String:
        writeString(out, stringView());
        return;
    case Kind::Time:
        // The stamp's text is written raw: it is plain ASCII, its "+" included.
        out.push_back('"');
        out.append(time().description());
        out.push_back('"');
        return;
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : array()) {
            if (!first)
                out.push_back(',');
            first = false;
            element.write(out);
        }
        out.push_back(']');
        return;
    }
    case Kind::Object: {
        out.push_back('{');
        bool first = true;
        for (const auto& member : object().members) {
            if (!first)
                out.push_back(',');
            first = false;
            writeString(out, member.key);
            out.push_back(':');
            member.value.write(out);
        }
        out.push_back('}');
        return;
    }
    }
}

namespace {

void writePlainString(std::string& out, std::string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    out.push_back('"');
    while (p < end) {
        const uint8_t c = *p;
        if (c >= 0x80) {
            const platform::Utf8::Sequence sequence = platform::Utf8::sequenceAt(p, end);
            if (!sequence.wellFormed)
                throw JSONValue::EncodingError("The text is not valid UTF-8 and cannot be written as JSON.");
            out.append(reinterpret_cast<const char*>(p), sequence.length);
            p += sequence.length;
            continue;
        }
        ++p;
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            appendAsciiEscape(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

} // namespace

void JSONValue::writeSorted(std::string& out) const
{
    switch (kind()) {
    case Kind::String:
        writePlainString(out, stringView());
        return;
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : array()) {
            if (!first)
                out.push_back(',');
            first = false;
            element.writeSorted(out);
        }
        out.push_back(']');
        return;
    }
    case Kind::Object: {
        const auto& members = object().members;
        std::vector<const JSONObject::Member*> order;
        order.reserve(members.size());
        for (const auto& member : members)
            order.push_back(&member);
        // Stable, so of equal keys the last one written is the one that find() reads.
        std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
        out.push_back('{');
        bool first = true;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && order[i + 1]->key == order[i]->key)
                continue;
            if (!first)
                out.push_back(',');
            first = false;
            writePlainString(out, order[i]->key);
            out.push_back(':');
            order[i]->value.writeSorted(out);
        }
        out.push_back('}');
        return;
    }
    default:
        write(out);
        return;
    }
}

std::string JSONValue::sortedText() const
{
    std::string out;
    writeSorted(out);
    return out;
}

} // namespace ostrel::data
