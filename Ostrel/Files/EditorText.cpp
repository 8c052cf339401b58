#include "Ostrel/Files/EditorText.h"

namespace ostrel::app {

EditorText::Style EditorText::styleOf(std::string_view text)
{
    size_t crlf = 0, bare = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            ++(i > 0 && text[i - 1] == '\r' ? crlf : bare);
    return {crlf > bare, text.find(loneCrMark) == std::string_view::npos};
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
        out += style.marksLoneCr ? loneCrMark : "\r";
    }
    return out;
}

std::string EditorText::forWriting(std::string_view text, Style style)
{
    const std::string_view mark = loneCrMark;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (style.marksLoneCr && text.substr(i, mark.size()) == mark) {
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
