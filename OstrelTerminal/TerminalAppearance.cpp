#include "OstrelTerminal/TerminalAppearance.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cmath>

namespace ostrel::terminal {

TerminalAppearance TerminalAppearance::dark()
{
    return {};
}

TerminalAppearance TerminalAppearance::light()
{
    TerminalAppearance a;
    a.foreground = 0xFF1B1F29;
    a.background = 0xFFFFFFFF;
    a.cursorColor = 0xFF0E9F8A;
    a.selectionColor = 0x440E9F8A;
    a.ansi = std::vector<uint32_t>{
        0xFF000000, 0xFFC4281C, 0xFF1A8A3C, 0xFF8A6D00, 0xFF1F5FBF, 0xFF9B2F9B, 0xFF0E7F8F, 0xFF5C6370,
        0xFF555B66, 0xFFD93636, 0xFF1F9E4A, 0xFFA07F00, 0xFF2D6FD0, 0xFFB03FB0, 0xFF1596A8, 0xFF1B1F29};
    return a;
}

TerminalAppearance TerminalAppearance::clamped() const
{
    TerminalAppearance out = *this;
    out.fontFamily = platform::Text::trimWhitespace(fontFamily);
    if (out.fontFamily.empty())
        out.fontFamily = DefaultFontFamily;
    out.fontSize = std::clamp(std::isnan(fontSize) ? 13.0 : fontSize, minSize, maxSize);
    out.lineHeight = std::clamp(std::isnan(lineHeight) ? 1.0 : lineHeight, 1.0, 2.0);
    return out;
}

CodedRecord TerminalAppearance::encode() const
{
    CodedRecord record{
        {"fontFamily", fontFamily},
        {"fontSize", fontSize},
        {"bold", bold},
        {"lineHeight", lineHeight},
        {"cursor", std::string(toString(cursor))},
        {"cursorBlink", cursorBlink},
        {"foreground", uint64_t{foreground}},
        {"background", uint64_t{background}},
        {"cursorColor", uint64_t{cursorColor}},
        {"selectionColor", uint64_t{selectionColor}},
    };
    if (ansi)
        record.emplace_back("ansi", std::vector<uint64_t>(ansi->begin(), ansi->end()));
    record.emplace_back("optionIsMeta", optionIsMeta);
    return record;
}

namespace {

const CodedField* find(const CodedRecord& record, const std::string& key)
{
    for (const auto& [name, value] : record) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

template <class T> const T& required(const CodedRecord& record, const std::string& key)
{
    const CodedField* field = find(record, key);
    if (!field)
        throw DecodingError("The terminal appearance has no \"" + key + "\" value.");
    const T* value = std::get_if<T>(field);
    if (!value)
        throw DecodingError("The terminal appearance's \"" + key + "\" value has the wrong type.");
    return *value;
}

uint32_t colour(const CodedRecord& record, const std::string& key)
{
    const uint64_t value = required<uint64_t>(record, key);
    if (value > UINT32_MAX)
        throw DecodingError("The terminal appearance's \"" + key + "\" value is not a colour.");
    return static_cast<uint32_t>(value);
}

} // namespace

TerminalAppearance TerminalAppearance::decode(const CodedRecord& record)
{
    TerminalAppearance a;
    a.fontFamily = required<std::string>(record, "fontFamily");
    a.fontSize = required<double>(record, "fontSize");
    a.bold = required<bool>(record, "bold");
    a.lineHeight = required<double>(record, "lineHeight");
    const auto style = parseCursorStyle(required<std::string>(record, "cursor"));
    if (!style)
        throw DecodingError("The terminal appearance's cursor style is not block, underline or bar.");
    a.cursor = *style;
    a.cursorBlink = required<bool>(record, "cursorBlink");
    a.foreground = colour(record, "foreground");
    a.background = colour(record, "background");
    a.cursorColor = colour(record, "cursorColor");
    a.selectionColor = colour(record, "selectionColor");
    if (find(record, "ansi")) {
        std::vector<uint32_t> palette;
        for (uint64_t value : required<std::vector<uint64_t>>(record, "ansi")) {
            if (value > UINT32_MAX)
                throw DecodingError("The terminal appearance's \"ansi\" value is not a colour list.");
            palette.push_back(static_cast<uint32_t>(value));
        }
        a.ansi = std::move(palette);
    }
    a.optionIsMeta = required<bool>(record, "optionIsMeta");
    return a;
}

} // namespace ostrel::terminal
