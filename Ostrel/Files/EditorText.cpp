#include "Ostrel/Files/EditorText.h"

namespace ostrel::app {

EditorText::Style EditorText::styleOf(std::string_view text)
{
    size_t crlf = 0, bare = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            ++(i > 0 && text[i - 1] == '\r' ? crlf : bare);
    Style style{crlf > bare, loneCrMark};
    // U+E000 onwards: private-use characters, which no font draws as anything else.
    for (char32_t code = 0xE000; text.find(style.mark) != std::string_view::npos && code <= 0xF8FF; ++code)
        style.mark = {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
    return style;
}

std::string EditorText::forEditing(std::string_view text, Style style)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += style.mark;
    }
    return out;
}

std::string EditorText::forWriting(std::string_view text, Style style)
{
    const std::string_view mark = style.mark;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, mark.size()) == mark) {
            out += '\r';
            i += mark.size() - 1;
            continue;
        }
        if (text[i] == '\n' && style.crlf)
            out += '\r';
        out += text[i];
    }
    return out;
}

} // namespace ostrel::app
