#include "OstrelComplete/Text/TextUtil.h"

#include "OstrelPlatform/Text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>

namespace ostrel::complete {

namespace {

// One table per unit class over the whole Basic Multilingual Plane, built once: the ranker
// and the walker classify every unit of every word, so ICU is asked once per unit value.
struct UnitTables {
    std::bitset<65536> whiteSpace;
    std::bitset<65536> letter;
    std::bitset<65536> letterOrDigit;
    std::array<char16_t, 65536> upper{};

    UnitTables()
    {
        for (uint32_t u = 0; u < 65536; ++u) {
            const auto unit = static_cast<char16_t>(u);
            upper[u] = unit;
            if (u < 128) {
                whiteSpace[u] = u == 32 || (u >= 9 && u <= 13);
                const bool ascii = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
                letter[u] = ascii;
                letterOrDigit[u] = ascii || (u >= '0' && u <= '9');
                if (u >= 'a' && u <= 'z')
                    upper[u] = static_cast<char16_t>(u - 32);
                continue;
            }
            if (Chars::isSurrogate(unit))
                continue;
            whiteSpace[u] = u_hasBinaryProperty(static_cast<UChar32>(u), UCHAR_WHITE_SPACE);
            const auto type = u_charType(static_cast<UChar32>(u));
            const bool isLetter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER
                || type == U_TITLECASE_LETTER || type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
            letter[u] = isLetter;
            letterOrDigit[u] = isLetter || type == U_DECIMAL_DIGIT_NUMBER;
            UChar source[1] = {unit};
            UChar mapped[4];
            UErrorCode status = U_ZERO_ERROR;
            const int32_t n = u_strToUpper(mapped, 4, source, 1, "", &status);
            if (U_SUCCESS(status) && n == 1)
                upper[u] = mapped[0];
        }
    }
};

const UnitTables& tables()
{
    static const auto instance = std::make_unique<UnitTables>();
    return *instance;
}

char32_t scalarAt(TextView text, size_t i, size_t& next)
{
    UChar32 c;
    auto index = static_cast<int32_t>(i);
    U16_NEXT(text.data(), index, static_cast<int32_t>(text.size()), c);
    next = static_cast<size_t>(index);
    return static_cast<char32_t>(c);
}

char32_t scalarBefore(TextView text, size_t end, size_t& start)
{
    UChar32 c;
    auto index = static_cast<int32_t>(end);
    U16_PREV(text.data(), 0, index, c);
    start = static_cast<size_t>(index);
    return static_cast<char32_t>(c);
}

template <class Strip> Text trimScalars(TextView text, bool front, bool back, Strip strip)
{
    size_t begin = 0;
    size_t end = text.size();
    if (front) {
        while (begin < end) {
            size_t next;
            if (!strip(scalarAt(text, begin, next)))
                break;
            begin = next;
        }
    }
    if (back) {
        while (end > begin) {
            size_t start;
            if (!strip(scalarBefore(text, end, start)))
                break;
            end = start;
        }
    }
    return Text(text.substr(begin, end - begin));
}

Text trimUnits(TextView text, bool front, bool back)
{
    size_t begin = 0;
    size_t end = text.size();
    if (front)
        while (begin < end && Chars::isWhiteSpace(text[begin]))
            ++begin;
    if (back)
        while (end > begin && Chars::isWhiteSpace(text[end - 1]))
            --end;
    return Text(text.substr(begin, end - begin));
}

} // namespace

bool isBlank(TextView text)
{
    return std::all_of(text.begin(), text.end(), [](char16_t u) { return Chars::isWhiteSpace(u); });
}

bool startsIgnoringCase(TextView text, TextView prefix)
{
    if (prefix.size() > text.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Chars::upper(text[i]) != Chars::upper(prefix[i]))
            return false;
    return true;
}

Text trimmed(TextView text) { return trimUnits(text, true, true); }
Text trimmedStart(TextView text) { return trimUnits(text, true, false); }
Text trimmedEnd(TextView text) { return trimUnits(text, false, true); }

Text trimmed(TextView text, std::u32string_view set)
{
    return trimScalars(text, true, true, [set](char32_t c) { return set.find(c) != set.npos; });
}

Text trimmedStart(TextView text, char32_t scalar)
{
    return trimScalars(text, true, false, [scalar](char32_t c) { return c == scalar; });
}

Text trimmedEnd(TextView text, char32_t scalar)
{
    return trimScalars(text, false, true, [scalar](char32_t c) { return c == scalar; });
}

Text sub(TextView text, int64_t from, int64_t to)
{
    const int64_t n = length(text);
    const int64_t start = std::clamp<int64_t>(from, 0, n);
    const int64_t end = std::clamp<int64_t>(std::max(from, to), 0, n);
    if (end <= start)
        return {};
    Text out(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    if (U16_IS_TRAIL(out.front()))
        out.front() = 0xFFFD;
    if (U16_IS_LEAD(out.back()))
        out.back() = 0xFFFD;
    return out;
}

bool starts(TextView units, TextView find, int64_t position)
{
    if (position < 0 || position > length(units) || length(units) - position < length(find))
        return false;
    return units.substr(static_cast<size_t>(position), find.size()) == find;
}

int64_t indexOf(TextView units, TextView find, int64_t from)
{
    const int64_t start = std::max<int64_t>(from, 0);
    if (start > length(units))
        return -1;
    const auto found = units.find(find, static_cast<size_t>(start));
    return found == TextView::npos ? -1 : static_cast<int64_t>(found);
}

Text wellFormed(TextView units)
{
    Text out(units);
    for (size_t i = 0; i < out.size(); ++i) {
        const char16_t u = out[i];
        if (U16_IS_LEAD(u) && i + 1 < out.size() && U16_IS_TRAIL(out[i + 1]))
            ++i;
        else if (Chars::isSurrogate(u))
            out[i] = 0xFFFD;
    }
    return out;
}

Text lowercased(TextView text)
{
    if (std::all_of(text.begin(), text.end(), [](char16_t u) { return u < 128; })) {
        Text out(text);
        for (auto& u : out)
            if (u >= u'A' && u <= u'Z')
                u = static_cast<char16_t>(u + 32);
        return out;
    }
    const Text source = wellFormed(text);
    Text out(source.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(source.data()),
                             static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(n), u'\0');
        status = U_ZERO_ERROR;
        n = u_strToLower(reinterpret_cast<UChar*>(out.data()), n,
                         reinterpret_cast<const UChar*>(source.data()),
                         static_cast<int32_t>(source.size()), "", &status);
    }
    if (U_FAILURE(status))
        return source;
    out.resize(static_cast<size_t>(n));
    return out;
}

Text fromUtf8(std::string_view text) { return platform::Text::toUtf16(text); }
std::string toUtf8(TextView text) { return platform::Text::toUtf8(text); }

namespace Chars {

bool isWhiteSpace(char16_t unit)
{
    if (unit < 128)
        return unit == 32 || (unit >= 9 && unit <= 13);
    return tables().whiteSpace[unit];
}

bool isLetter(char16_t unit)
{
    if (unit < 128)
        return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z');
    return tables().letter[unit];
}

bool isLetterOrDigit(char16_t unit)
{
    if (unit < 128)
        return isLetter(unit) || isAsciiDigit(unit);
    return tables().letterOrDigit[unit];
}

char16_t upper(char16_t unit)
{
    if (unit < 128)
        return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    return tables().upper[unit];
}

Text upper(TextView units)
{
    Text out(units);
    for (auto& u : out)
        u = upper(u);
    return out;
}

} // namespace Chars

namespace Ordinal {

int compare(TextView a, TextView b)
{
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareIgnoringCase(TextView a, TextView b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = Chars::upper(a[i]);
        const char16_t y = Chars::upper(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

} // namespace Ordinal

} // namespace ostrel::complete
