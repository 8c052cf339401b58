#include "OstrelPlatform/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ostrel::platform::Text {

namespace {

bool isBlank(UChar32 c)
{
    return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

bool isLineBreak(UChar32 c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <class Pred> std::string trimWith(std::string_view text, Pred strip)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !strip(c))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !strip(c))
            break;
        end = previous;
    }
    return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

} // namespace

std::string trimWhitespace(std::string_view text)
{
    return trimWith(text, isBlank);
}

std::string trimWhitespaceAndNewlines(std::string_view text)
{
    return trimWith(text, [](UChar32 c) { return isBlank(c) || isLineBreak(c); });
}

} // namespace ostrel::platform::Text
