#include "OstrelPlatform/Unicode.h"

#include "OstrelPlatform/Utf8.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace ostrel::platform::Unicode {

std::u32string scalars(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        out.push_back(sequence.scalar);
        p += sequence.length;
    }
    return out;
}

std::string utf8(std::u32string_view scalars)
{
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars)
        Utf8::append(out, c);
    return out;
}

Category category(char32_t scalar)
{
    switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_UPPERCASE_LETTER: return Category::upperLetter;
    case U_LOWERCASE_LETTER: return Category::lowerLetter;
    case U_TITLECASE_LETTER: return Category::titleLetter;
    case U_MODIFIER_LETTER: return Category::modifierLetter;
    case U_OTHER_LETTER: return Category::otherLetter;
    case U_DECIMAL_DIGIT_NUMBER: return Category::decimalDigit;
    default: return Category::other;
    }
}

bool isLetter(char32_t scalar)
{
    const Category c = category(scalar);
    return c != Category::decimalDigit && c != Category::other;
}

bool isNumber(char32_t scalar)
{
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool continuesCharacter(char32_t scalar)
{
    const auto breakClass = u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return breakClass == U_GCB_EXTEND || breakClass == U_GCB_SPACING_MARK || breakClass == U_GCB_ZWJ;
}

namespace {

std::string normalize(const icu::Normalizer2* form, std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    if (form == nullptr)
        throw std::runtime_error("ICU normalisation data is missing");
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString result = form->normalize(source, status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU normalisation failed");
    std::string out;
    result.toUTF8String(out);
    return out;
}

} // namespace

std::string nfc(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    return normalize(icu::Normalizer2::getNFCInstance(status), text);
}

bool canonicallyEqual(std::string_view a, std::string_view b)
{
    if (a == b)
        return true;
    if (Utf8::isAscii(a) && Utf8::isAscii(b))
        return false;
    return nfc(a) == nfc(b);
}

std::string nfkc(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    return normalize(icu::Normalizer2::getNFKCInstance(status), text);
}

bool containsCanonically(std::string_view haystack, std::string_view needle)
{
    const std::u32string h = scalars(nfc(haystack));
    const std::u32string n = scalars(nfc(needle));
    if (n.empty())
        return true;
    for (size_t at = h.find(n); at != std::u32string::npos; at = h.find(n, at + 1)) {
        const size_t end = at + n.size();
        if (!continuesCharacter(n.front()) && (end == h.size() || !continuesCharacter(h[end])))
            return true;
    }
    return false;
}

} // namespace ostrel::platform::Unicode
