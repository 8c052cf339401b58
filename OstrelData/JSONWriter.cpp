// The JSON text writer: compact (no blanks or line breaks) and pure ASCII. Everything outside
// printable ASCII, and the characters that are unsafe inside markup (" & ' + < > `), is
// written as an escape with upper-case digits, so the text can be embedded anywhere.

#include "OstrelData/JSONValue.h"

#include <array>
#include <unicode/utf8.h>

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
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    out.push_back('"');
    int32_t i = 0;
    while (i < length) {
        const int32_t run = i;
        while (i < length && SafeBytes[bytes[i]])
            ++i;
        out.append(text.data() + run, static_cast<size_t>(i - run));
        if (i == length)
            break;
        if (bytes[i] < 0x80) {
            appendAsciiEscape(out, bytes[i++]);
            continue;
        }
        // Text made in code may hold invalid UTF-8; each maximal invalid part becomes U+FFFD.
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        const auto code = static_cast<uint32_t>(c);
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
        out.append(std::get<bool>(m_value) ? "true" : "false");
        return;
    case Kind::Number:
        out.append(std::get<Number>(m_value).text);
        return;
    case Kind::String:
        writeString(out, std::get<std::string>(m_value));
        return;
    case Kind::Time:
        // The stamp's text is written raw: it is plain ASCII, its "+" included.
        out.push_back('"');
        out.append(std::get<Timestamp>(m_value).description());
        out.push_back('"');
        return;
    case Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : std::get<Array>(m_value)) {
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
        for (const auto& member : std::get<JSONObject>(m_value).members) {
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

} // namespace ostrel::data
