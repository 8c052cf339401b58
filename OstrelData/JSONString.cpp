#include "OstrelData/JSONString.h"

#include "OstrelPlatform/Utf8.h"

#include <array>

namespace ostrel::data {

namespace {

namespace Utf8 = platform::Utf8;

// The ASCII bytes written as they are.
constexpr std::array<bool, 256> PlainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
        plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

void appendEscape(std::string& out, uint8_t c)
{
    static constexpr char Hex[] = "0123456789abcdef";
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
        const char escape[] = {'\\', 'u', '0', '0', Hex[c >> 4], Hex[c & 0xF]};
        out.append(escape, sizeof escape);
    }
    }
}

} // namespace

void appendJSONString(std::string& out, std::string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    out.push_back('"');
    while (p < end) {
        const uint8_t* run = p;
        while (p < end && PlainBytes[*p])
            ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end)
            break;
        if (*p < 0x80) {
            appendEscape(out, *p++);
            continue;
        }
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        if (sequence.wellFormed)
            out.append(reinterpret_cast<const char*>(p), sequence.length);
        else
            out += Utf8::Replacement;
        p += sequence.length;
    }
    out.push_back('"');
}

std::string quotedJSON(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    appendJSONString(out, text);
    return out;
}

} // namespace ostrel::data
