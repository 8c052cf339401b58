#pragma once
// Unicode scalars, their general categories and the normalisation forms, on ICU. Text is
// UTF-8; invalid sequences read as U+FFFD.

#include <string>
#include <string_view>

namespace ostrel::platform {

namespace Unicode {
    std::u32string scalars(std::string_view text);
    std::string utf8(std::u32string_view scalars);

    enum class Category {
        upperLetter,      // Lu
        lowerLetter,      // Ll
        titleLetter,      // Lt
        modifierLetter,   // Lm
        otherLetter,      // Lo
        decimalDigit,     // Nd
        other,
    };
    Category category(char32_t scalar);
    bool isLetter(char32_t scalar);   // any of the five letter categories
    // Whether the scalar has a numeric value of any kind (digits of every script, fractions,
    // numerals such as Roman ones).
    bool isNumber(char32_t scalar);

    // Whether the scalar belongs to the user-perceived character before it (a combining
    // mark, a spacing mark, a zero-width joiner).
    bool continuesCharacter(char32_t scalar);

    std::string nfc(std::string_view text);
    // Whether two texts are the same text: byte for byte, or canonically equivalent (a
    // precomposed letter equals the letter and its combining mark). ASCII never reaches ICU.
    bool canonicallyEqual(std::string_view a, std::string_view b);
    std::string nfkc(std::string_view text);
    // Whether `needle` occurs in `haystack` under canonical equivalence, starting and ending
    // on whole user-perceived characters.
    bool containsCanonically(std::string_view haystack, std::string_view needle);
} // namespace Unicode

} // namespace ostrel::platform
