#include "OstrelSessions/Import/ImportText.h"

#include "OstrelPlatform/Unicode.h"

namespace ostrel::sessions::importtext {

namespace {

// The length of the line break starting at `i`, or 0.
size_t breakLength(std::string_view text, size_t i)
{
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r')
        return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (byte == '\n' || byte == '\v' || byte == '\f')
        return 1;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[i + 2]);
        if (last == 0xA8 || last == 0xA9)
            return 3;
    }
    return 0;
}

} // namespace

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (const size_t length = breakLength(text, i)) {
            lines.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000;
}

std::vector<std::string> splitFields(std::string_view text)
{
    std::vector<std::string> fields;
    std::u32string current;
    for (const char32_t c : platform::Unicode::scalars(text)) {
        if (isWhiteSpace(c)) {
            if (!current.empty())
                fields.push_back(platform::Unicode::utf8(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        fields.push_back(platform::Unicode::utf8(current));
    return fields;
}

} // namespace ostrel::sessions::importtext
