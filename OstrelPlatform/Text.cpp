#include "OstrelPlatform/Text.h"

#include "OstrelPlatform/Utf8.h"

#include <algorithm>
#include <charconv>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace ostrel::platform::Text {

namespace {

bool isVariationSelector(char32_t c)
{
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x180B && c <= 0x180D) || c == 0x180F;
}

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0; }

// Whether `selector` picks a form of `base`: the emoji selectors after an emoji, the ideographic
// ones (and the standard ones) after an ideograph, the Mongolian ones after a Mongolian letter.
bool varies(char32_t base, char32_t selector)
{
    if (selector >= 0x180B && selector <= 0x180F) {
        UErrorCode error = U_ZERO_ERROR;
        return uscript_getScript(static_cast<UChar32>(base), &error) == USCRIPT_MONGOLIAN && U_SUCCESS(error);
    }
    if (has(base, UCHAR_IDEOGRAPHIC))
        return true;
    return (selector == 0xFE0E || selector == 0xFE0F) && has(base, UCHAR_EMOJI);
}

int32_t joiningType(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE); }

// RFC 5892, A.1: a non-joiner between a letter that joins on its left and one that joins on
// its right, marks that join through (joining type T) between them.
bool nonJoinerJoins(std::u32string_view text, size_t index)
{
    size_t before = index;
    while (before > 0 && joiningType(text[before - 1]) == U_JT_TRANSPARENT)
        --before;
    size_t after = index + 1;
    while (after < text.size() && joiningType(text[after]) == U_JT_TRANSPARENT)
        ++after;
    if (before == 0 || after >= text.size())
        return false;
    const auto left = joiningType(text[before - 1]);
    const auto right = joiningType(text[after]);
    return (left == U_JT_LEFT_JOINING || left == U_JT_DUAL_JOINING)
        && (right == U_JT_RIGHT_JOINING || right == U_JT_DUAL_JOINING);
}

// A joiner in an emoji sequence: an emoji before it (with its skin tone or presentation
// selector) and one after it.
bool joinsEmoji(std::u32string_view text, size_t index)
{
    size_t before = index;
    while (before > 0 && (text[before - 1] == 0xFE0F || has(text[before - 1], UCHAR_EMOJI_MODIFIER)))
        --before;
    return before > 0 && index + 1 < text.size() && has(text[before - 1], UCHAR_EXTENDED_PICTOGRAPHIC)
        && has(text[index + 1], UCHAR_EXTENDED_PICTOGRAPHIC);
}

} // namespace

bool isHidden(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    if (c < 0xA0)
        return false;
    if (c == 0x2028 || c == 0x2029 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0
        || (c >= 0xE0000 && c <= 0xE007F))
        return true;
    return has(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool hasHidden(std::string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        p += sequence.length;
        if (isHidden(sequence.scalar))
            return true;
    }
    return false;
}

bool hiddenAt(std::u32string_view text, size_t index)
{
    const char32_t c = text[index];
    if (!isHidden(c))
        return false;
    if (isVariationSelector(c))
        return index == 0 || isHidden(text[index - 1]) || !varies(text[index - 1], c);
    if (c == 0x200C || c == 0x200D) {
        if (index > 0 && u_getCombiningClass(static_cast<UChar32>(text[index - 1])) == 9)   // a virama
            return false;
        return !(c == 0x200C ? nonJoinerJoins(text, index) : joinsEmoji(text, index));
    }
    return true;
}

std::string shownName(std::string_view text, Breaks breaks)
{
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (plain)
        return std::string(text);
    std::u32string scalars;
    scalars.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        p += sequence.length;
        scalars.push_back(sequence.scalar);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        const bool lineBreak = c == '\n' || c == '\r' || c == '\t' || c == 0x2028 || c == 0x2029;
        if (c == '\n' && breaks == Breaks::Keep)
            out += '\n';
        else if (lineBreak && breaks == Breaks::AsSpace)
            out += ' ';
        else
            Utf8::append(out, hiddenAt(scalars, i) ? char32_t(0xFFFD) : c);
    }
    return out;
}

std::u16string toUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        p += sequence.length;
        const char32_t c = sequence.scalar;
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(text.data(), i, length, c);
        Utf8::append(out, static_cast<char32_t>(c));   // a lone surrogate becomes U+FFFD
    }
    return out;
}

namespace {

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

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

// Runs one of ICU's "preflight, then fill" string functions.
template <class Call> std::u16string transformed(std::u16string_view source, Call call)
{
    std::u16string out(source.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = call(out.data(), static_cast<int32_t>(out.size()), source, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status))
            return std::u16string(source);
        out.resize(static_cast<size_t>(length));
        return out;
    }
    return std::u16string(source);
}

// Full case folding, then NFC, so that a precomposed letter and its decomposed spelling compare
// equal as a person expects.
std::u16string folded(std::string_view text)
{
    auto fold = transformed(toUtf16(text), [](UChar* out, int32_t capacity, std::u16string_view in,
                                              UErrorCode* status) {
        return u_strFoldCase(out, capacity, in.data(), static_cast<int32_t>(in.size()),
                             U_FOLD_CASE_DEFAULT, status);
    });
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status))
        return fold;
    return transformed(fold, [nfc](UChar* out, int32_t capacity, std::u16string_view in,
                                   UErrorCode* error) {
        return unorm2_normalize(nfc, in.data(), static_cast<int32_t>(in.size()), out, capacity,
                                error);
    });
}

struct BreakIteratorDeleter {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct UTextDeleter {
    void operator()(UText* text) const { utext_close(text); }
};

// Byte offset just past the first `count` grapheme clusters, and how many there were.
std::pair<size_t, size_t> graphemeEnd(std::string_view text, size_t count)
{
    if (text.empty() || count == 0)
        return {0, 0};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextDeleter> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<UBreakIterator, BreakIteratorDeleter> iterator(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_SUCCESS(status))
        ubrk_setUText(iterator.get(), utext.get(), &status);
    if (U_FAILURE(status))
        return {text.size(), codePointCount(text)};
    // On a UTF-8 UText the iterator's indexes are byte offsets.
    size_t seen = 0;
    int32_t boundary = ubrk_first(iterator.get());
    int32_t end = boundary;
    while (seen < count && (boundary = ubrk_next(iterator.get())) != UBRK_DONE) {
        end = boundary;
        ++seen;
    }
    return {static_cast<size_t>(end), seen};
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return Utf8::validRun(p, p + text.size()) == text.size();
}

std::string repairUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    Utf8::appendRepaired(text, out);
    return out;
}

size_t graphemeCount(std::string_view text)
{
    return graphemeEnd(text, text.size()).second;
}

std::string prefixGraphemes(std::string_view text, size_t count)
{
    return std::string(text.substr(0, graphemeEnd(text, count).first));
}

size_t codePointCount(std::string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    size_t count = 0;
    for (; p < end; ++count)
        p += Utf8::sequenceAt(p, end).length;
    return count;
}

std::string trimWhitespace(std::string_view text)
{
    return trimWith(text, isBlank);
}

std::string trimWhitespaceAndNewlines(std::string_view text)
{
    return trimWith(text, [](UChar32 c) { return isBlank(c) || isLineBreak(c); });
}

int compareCaseInsensitive(std::string_view a, std::string_view b)
{
    const auto left = folded(a);
    const auto right = folded(b);
    const int order = u_strCompare(left.data(), static_cast<int32_t>(left.size()), right.data(),
                                   static_cast<int32_t>(right.size()), true);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::string caseFolded(std::string_view text)
{
    // ASCII folds to its lower case and is already composed: no trip through ICU.
    if (Utf8::isAscii(text))
        return asciiLowercased(text);
    return toUtf8(folded(text));
}

bool equalsCaseInsensitive(std::string_view a, std::string_view b)
{
    // ASCII folds to its lower case and is already composed.
    if (Utf8::isAscii(a) && Utf8::isAscii(b)) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (asciiLower(a[i]) != asciiLower(b[i]))
                return false;
        return true;
    }
    return folded(a) == folded(b);
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle)
{
    if (needle.empty())
        return true;
    // ASCII folds to its lower case and is already composed: a search of ten thousand names
    // for each keystroke makes no copies. Anything else may fold into ASCII (the Kelvin sign).
    if (Utf8::isAscii(haystack) && Utf8::isAscii(needle))
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                           [](char a, char b) { return asciiLower(a) == asciiLower(b); })
               != haystack.end();
    return folded(haystack).find(folded(needle)) != std::u16string::npos;
}

// The root locale, so that the person's locale (Turkish dotted I) does not change protocol text.
std::string lowercased(std::string_view text)
{
    return toUtf8(transformed(toUtf16(text), [](UChar* out, int32_t capacity,
                                                std::u16string_view in, UErrorCode* status) {
        return u_strToLower(out, capacity, in.data(), static_cast<int32_t>(in.size()), "", status);
    }));
}

std::string uppercased(std::string_view text)
{
    return toUtf8(transformed(toUtf16(text), [](UChar* out, int32_t capacity,
                                                std::u16string_view in, UErrorCode* status) {
        return u_strToUpper(out, capacity, in.data(), static_cast<int32_t>(in.size()), "", status);
    }));
}

std::string asciiLowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

bool equalsAsciiCaseInsensitive(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

std::string asciiUppercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<int64_t> wholeNumber(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace ostrel::platform::Text
