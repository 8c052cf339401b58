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

    // The one rule for text shown as a name (a member, a client, a host, a file, a server's
    // words): the characters that would make it read as another. Controls (C0, DEL, C1), the
    // line and paragraph separators, and every character Unicode calls ignorable by default,
    // which takes no room or changes what is around it unseen: the bidirectional marks,
    // embeddings, overrides and isolates, zero-width spaces and joiners, the word joiner and the
    // invisible operators, U+FEFF, the soft hyphen, the combining grapheme joiner, variation
    // selectors, the Hangul fillers (U+115F, U+1160, U+3164, U+FFA0) and the tag characters.
    // Hosts and user names holding any are refused; names have them replaced (shownName).
    bool isHidden(char32_t c);
    bool hasHidden(std::string_view text);
    // Whether the character at `index` of `text` is hidden where it stands: as isHidden, except
    // a variation selector right after a character it varies (an emoji, an ideograph, a
    // Mongolian letter), and a zero-width joiner or non-joiner where it joins (after a virama,
    // a non-joiner between letters that join as RFC 5892 appendix A allows, a joiner between
    // two emoji). A selector or joiner anywhere else only hides.
    bool hiddenAt(std::u32string_view text, size_t index);
    // `text` as a name is shown: each character hidden where it stands becomes U+FFFD, so it
    // shows where it was; a line break stays (Keep, LF only) or each line break, carriage
    // return and tab becomes a space (AsSpace). Ill-formed UTF-8 reads as U+FFFD.
    enum class Breaks : uint8_t { Keep, AsSpace };
    std::string shownName(std::string_view text, Breaks breaks);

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
