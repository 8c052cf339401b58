#pragma once
// The module's text rules. Text inside completion is UTF-16 (std::u16string) and every
// offset, length and comparison counts UTF-16 code units; conversion from and to UTF-8
// happens once, where the application calls in. Unit classes look at one unit at a time, so
// a surrogate is never white space, never a letter and never upper-cased. Comparisons are
// by code unit, never by locale collation. Nothing here keeps state; any thread may call.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::complete {

using Text = std::u16string;
using TextView = std::u16string_view;

inline int64_t length(TextView text) { return static_cast<int64_t>(text.size()); }

// Every unit is white space (the empty text is blank).
bool isBlank(TextView text);
// The upper-cased units of `text` begin with the upper-cased units of `prefix`.
bool startsIgnoringCase(TextView text, TextView prefix);

Text trimmed(TextView text);
Text trimmedStart(TextView text);
Text trimmedEnd(TextView text);
// Leading and trailing scalars that are in `set`; whole scalars, so pairs are handled.
Text trimmed(TextView text, std::u32string_view set);
Text trimmedStart(TextView text, char32_t scalar);
Text trimmedEnd(TextView text, char32_t scalar);

// Units from `from` up to `to`, both clamped to the text; an inverted range is empty. A half
// of a surrogate pair cut off by the slice becomes U+FFFD.
Text sub(TextView text, int64_t from, int64_t to);

// `find` stands at `position` of `units`.
bool starts(TextView units, TextView find, int64_t position);
// First position at or after `from` where `find` stands, or -1.
int64_t indexOf(TextView units, TextView find, int64_t from = 0);

// Units as text for a person: an unpaired surrogate becomes U+FFFD.
Text wellFormed(TextView units);
// Full lower-case mapping in the root locale.
Text lowercased(TextView text);

Text fromUtf8(std::string_view text);
std::string toUtf8(TextView text);

namespace Chars {
    bool isWhiteSpace(char16_t unit);
    bool isLetter(char16_t unit);
    // ASCII letters and digits, and above 127 letters and decimal digits (Lu Ll Lt Lm Lo Nd).
    bool isLetterOrDigit(char16_t unit);
    inline bool isSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
    inline bool isAsciiDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }
    // The upper-case mapping when it is one unit, else the unit itself.
    char16_t upper(char16_t unit);
    Text upper(TextView units);
} // namespace Chars

namespace Ordinal {
    int compare(TextView a, TextView b);
    int compareIgnoringCase(TextView a, TextView b);
    inline bool less(TextView a, TextView b) { return compare(a, b) < 0; }
} // namespace Ordinal

} // namespace ostrel::complete
