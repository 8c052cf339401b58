#pragma once
// Text rules on ICU: what a person sees as one character, trimming as the system defines it,
// case-insensitive comparison. All text is UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

namespace Text {
    // The whole-text forms of Utf8.h: well-formed UTF-8, and the text with each maximal
    // ill-formed subpart replaced by one U+FFFD (valid text comes back as it is).
    bool isValidUtf8(std::string_view text);
    std::string repairUtf8(std::string_view text);

    // Conversions for ICU and other UTF-16 interfaces; invalid sequences become U+FFFD.
    std::u16string toUtf16(std::string_view text);
    std::string toUtf8(std::u16string_view text);

    // User-perceived characters (extended grapheme clusters).
    size_t graphemeCount(std::string_view text);
    // The first `count` grapheme clusters (the whole text when it has fewer).
    std::string prefixGraphemes(std::string_view text, size_t count);
    size_t codePointCount(std::string_view text);

    // Unicode space separators (Zs) and tab, at both ends; line breaks stay.
    std::string trimWhitespace(std::string_view text);
    // Zs, tab and line breaks (LF, VT, FF, CR, NEL, U+2028, U+2029) at both ends.
    std::string trimWhitespaceAndNewlines(std::string_view text);

    // The whole text as a decimal integer with an optional "+" or "-"; nothing for any other
    // character, an empty text or a value past 64 bits.
    std::optional<int64_t> wholeNumber(std::string_view text);

    // Full Unicode case folding and canonical composition (NFC), so "e" + U+0301 equals "é";
    // then code point order: -1, 0, 1. Invalid UTF-8 reads as U+FFFD.
    int compareCaseInsensitive(std::string_view a, std::string_view b);
    bool equalsCaseInsensitive(std::string_view a, std::string_view b);
    // The key compareCaseInsensitive orders by, as UTF-8: comparing two keys byte by byte gives
    // its order, so a long list is folded once per entry instead of once per comparison.
    std::string caseFolded(std::string_view text);
    bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);
    // Full case mapping in the root locale: the person's locale never changes the result.
    std::string lowercased(std::string_view text);
    std::string uppercased(std::string_view text);
    // ASCII-only case mapping, for protocol tokens and identifiers.
    std::string asciiLowercased(std::string_view text);
    std::string asciiUppercased(std::string_view text);
    bool equalsAsciiCaseInsensitive(std::string_view a, std::string_view b);
    // ASCII spaces and tabs off both ends, as a view into `text`: the blanks a typed address or
    // name, or a header's value, may carry; line breaks and other white space stay.
    constexpr std::string_view trimSpacesAndTabs(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    }
    // The value of one hexadecimal digit, either case; -1 for any other character.
    constexpr int hexDigitValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
} // namespace Text

} // namespace ostrel::platform
