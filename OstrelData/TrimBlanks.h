#pragma once
// Readers of identifiers and time stamps ignore the platform's blanks (Unicode space
// separators and tab) around their text, but not line breaks.

#include "OstrelPlatform/Text.h"

#include <string>
#include <string_view>

namespace ostrel::data::detail {

// Most input has no blanks around it; only then is the Unicode-aware trim needed.
inline std::string_view trimBlanks(std::string_view text, std::string& storage)
{
    auto plain = [](unsigned char c) { return c < 0x80 && c != ' ' && c != '\t'; };
    if (!text.empty() && plain(static_cast<unsigned char>(text.front()))
        && plain(static_cast<unsigned char>(text.back())))
        return text;
    storage = platform::Text::trimWhitespace(text);
    return storage;
}

} // namespace ostrel::data::detail
