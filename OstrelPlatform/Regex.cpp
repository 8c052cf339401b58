#include "OstrelPlatform/Regex.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Utf8.h"

#include <unicode/uregex.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <limits>
#include <syslog.h>

namespace ostrel::platform {

namespace {

struct RegexDeleter {
    void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
using RegexHandle = std::unique_ptr<URegularExpression, RegexDeleter>;

// UTF-16 for ICU, with the UTF-8 byte offset of every UTF-16 index (and of the end) so match
// ranges can be handed back in the caller's offsets. Invalid bytes read as U+FFFD.
struct Utf16Text {
    std::u16string units;
    std::vector<size_t> byteOffset;

    explicit Utf16Text(std::string_view text)
    {
        units.reserve(text.size());
        byteOffset.reserve(text.size() + 1);
        const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
        const auto* end = begin + text.size();
        for (const uint8_t* p = begin; p < end;) {
            const auto start = static_cast<size_t>(p - begin);
            const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
            p += sequence.length;
            const char32_t c = sequence.scalar;
            if (c <= 0xFFFF) {
                units.push_back(static_cast<char16_t>(c));
                byteOffset.push_back(start);
            } else {
                units.push_back(static_cast<char16_t>(U16_LEAD(c)));
                units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
                byteOffset.push_back(start);
                byteOffset.push_back(start);
            }
        }
        byteOffset.push_back(text.size());
    }

    int32_t length() const { return static_cast<int32_t>(units.size()); }

    // The first UTF-16 index at or after a byte offset.
    int32_t indexAt(size_t offset) const
    {
        const auto found = std::lower_bound(byteOffset.begin(), byteOffset.end(), offset);
        return static_cast<int32_t>(found - byteOffset.begin());
    }
};

uint32_t icuFlags(Regex::Option options)
{
    const auto bits = static_cast<uint32_t>(options);
    uint32_t flags = 0;
    if (bits & static_cast<uint32_t>(Regex::Option::CaseInsensitive))
        flags |= UREGEX_CASE_INSENSITIVE;
    if (bits & static_cast<uint32_t>(Regex::Option::Multiline))
        flags |= UREGEX_MULTILINE;
    if (bits & static_cast<uint32_t>(Regex::Option::DotAll))
        flags |= UREGEX_DOTALL;
    if (bits & static_cast<uint32_t>(Regex::Option::Comments))
        flags |= UREGEX_COMMENTS;
    return flags;
}

// Turns ICU's match-time failures into the one sentence a caller shows.
void check(UErrorCode status, const std::string& pattern)
{
    if (U_SUCCESS(status))
        return;
    syslog(LOG_NOTICE, "ostrel: pattern %s stopped: %s", pattern.c_str(), u_errorName(status));
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
        throw RegexError("The pattern took too long to match and was stopped.", RegexError::Kind::TimedOut);
    if (status == U_INDEX_OUTOFBOUNDS_ERROR || status == U_REGEX_INVALID_CAPTURE_GROUP_NAME)
        throw RegexError("The replacement refers to a group the pattern does not have.");
    throw RegexError("The pattern could not be matched.");
}

// ICU names what is wrong with a pattern by a code only.
std::string syntaxProblem(UErrorCode status, bool atEnd)
{
    switch (status) {
    case U_REGEX_BAD_ESCAPE_SEQUENCE:
        return "a backslash escape is not known";
    case U_REGEX_PROPERTY_SYNTAX:
        return "a character property is not written correctly";
    case U_REGEX_UNIMPLEMENTED:
        return "it uses a feature that is not supported";
    case U_REGEX_MISMATCHED_PAREN:
        // ICU stops at the end for an open group and at the stray ")" otherwise.
        return atEnd ? "a parenthesis is not closed" : "a parenthesis is closed that was not opened";
    case U_REGEX_NUMBER_TOO_BIG:
        return "a number is too large";
    case U_REGEX_BAD_INTERVAL:
        return "a repetition in braces is not written correctly";
    case U_REGEX_MAX_LT_MIN:
        return "a repetition's maximum is below its minimum";
    case U_REGEX_INVALID_BACK_REF:
        return "a back reference names a group that does not exist";
    case U_REGEX_INVALID_FLAG:
        return "a mode flag is not known";
    case U_REGEX_LOOK_BEHIND_LIMIT:
        return "a look-behind has no limited length";
    case U_REGEX_SET_CONTAINS_STRING:
        return "a character class holds a string";
    case U_REGEX_MISSING_CLOSE_BRACKET:
        return "a square bracket is not closed";
    case U_REGEX_INVALID_RANGE:
        return "a character range runs backwards";
    case U_REGEX_PATTERN_TOO_BIG:
        return "the pattern is too large";
    case U_REGEX_INVALID_CAPTURE_GROUP_NAME:
        return "a group name is not valid";
    case U_REGEX_STACK_OVERFLOW:
        return "it is nested too deeply";
    default:
        return "its syntax is not valid";
    }
}

} // namespace

struct Regex::Impl {
    std::string pattern;
    RegexHandle compiled;   // never matched directly: each call works on its own clone
    int32_t timeLimit = 0;

    // A matcher of its own for one call, so one Regex can be used from several threads.
    RegexHandle matcher(const Utf16Text& text) const
    {
        UErrorCode status = U_ZERO_ERROR;
        RegexHandle clone(uregex_clone(compiled.get(), &status));
        uregex_setText(clone.get(), text.units.data(), text.length(), &status);
        uregex_setTimeLimit(clone.get(), timeLimit, &status);
        check(status, pattern);
        return clone;
    }

    Match current(URegularExpression* regex, const Utf16Text& text) const
    {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t groups = uregex_groupCount(regex, &status);
        auto range = [&](int32_t group) -> std::optional<Range> {
            const int32_t start = uregex_start(regex, group, &status);
            const int32_t end = uregex_end(regex, group, &status);
            if (start < 0 || end < 0)
                return std::nullopt;
            const size_t from = text.byteOffset[static_cast<size_t>(start)];
            return Range{from, text.byteOffset[static_cast<size_t>(end)] - from};
        };
        Match match;
        match.whole = *range(0);
        for (int32_t group = 1; group <= groups; ++group)
            match.groups.push_back(range(group));
        check(status, pattern);
        return match;
    }
};

Regex::Regex(std::string_view pattern, Option options, std::chrono::milliseconds timeLimit)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->pattern = std::string(pattern);
    // ICU counts its limit in match steps, which it documents as about a millisecond each.
    m_impl->timeLimit = static_cast<int32_t>(
        std::clamp<int64_t>(timeLimit.count(), 1, std::numeric_limits<int32_t>::max()));
    const Utf16Text text(pattern);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    m_impl->compiled.reset(
        uregex_open(text.units.data(), text.length(), icuFlags(options), &where, &status));
    if (U_FAILURE(status)) {
        syslog(LOG_NOTICE, "ostrel: pattern refused at offset %d: %s", where.offset,
               u_errorName(status));
        // ICU's offset counts UTF-16 units on the failing line; a person counts characters.
        std::optional<size_t> offset;
        const bool atEnd = where.line <= 1 && where.offset >= text.length();
        if (where.line <= 1 && where.offset >= 0 && where.offset <= text.length()) {
            size_t characters = 0;
            for (int32_t i = 0; i < where.offset; ++i)
                characters += !U16_IS_TRAIL(text.units[static_cast<size_t>(i)]);
            offset = characters;
        }
        throw RegexError("The pattern is not a valid regular expression.", RegexError::Kind::Syntax,
                         syntaxProblem(status, atEnd), offset);
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

Regex::Regex(const Regex& other) : m_impl(std::make_unique<Impl>())
{
    UErrorCode status = U_ZERO_ERROR;
    m_impl->pattern = other.m_impl->pattern;
    m_impl->timeLimit = other.m_impl->timeLimit;
    m_impl->compiled.reset(uregex_clone(other.m_impl->compiled.get(), &status));
    check(status, m_impl->pattern);
}

Regex& Regex::operator=(const Regex& other)
{
    if (this != &other)
        *this = Regex(other);
    return *this;
}

bool Regex::matches(std::string_view text) const
{
    const Utf16Text units(text);
    auto regex = m_impl->matcher(units);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = uregex_matches(regex.get(), 0, &status);
    check(status, m_impl->pattern);
    return found;
}

bool Regex::contains(std::string_view text) const
{
    return firstMatch(text).has_value();
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text, size_t from) const
{
    if (from > text.size())
        return std::nullopt;
    const Utf16Text units(text);
    auto regex = m_impl->matcher(units);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = uregex_find(regex.get(), units.indexAt(from), &status);
    check(status, m_impl->pattern);
    if (!found)
        return std::nullopt;
    return m_impl->current(regex.get(), units);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const
{
    const Utf16Text units(text);
    auto regex = m_impl->matcher(units);
    std::vector<Match> matches;
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const bool found = uregex_findNext(regex.get(), &status);
        check(status, m_impl->pattern);
        if (!found)
            break;
        matches.push_back(m_impl->current(regex.get(), units));
    }
    return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const
{
    return Text::toUtf8(replaceAll(Text::toUtf16(text), Text::toUtf16(replacement)));
}

std::u16string Regex::replaceAll(std::u16string_view text, std::u16string_view replacement) const
{
    UErrorCode status = U_ZERO_ERROR;
    RegexHandle regex(uregex_clone(m_impl->compiled.get(), &status));
    uregex_setText(regex.get(), text.data(), static_cast<int32_t>(text.size()), &status);
    uregex_setTimeLimit(regex.get(), m_impl->timeLimit, &status);
    check(status, m_impl->pattern);
    const auto length16 = [](std::u16string_view view) { return static_cast<int32_t>(view.size()); };
    std::u16string out(text.size() + replacement.size() + 16, u'\0');
    int32_t length = uregex_replaceAll(regex.get(), replacement.data(), length16(replacement),
                                       out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        uregex_reset(regex.get(), 0, &status);
        length = uregex_replaceAll(regex.get(), replacement.data(), length16(replacement),
                                   out.data(), static_cast<int32_t>(out.size()), &status);
    }
    check(status, m_impl->pattern);
    out.resize(static_cast<size_t>(length));
    return out;
}

const std::string& Regex::pattern() const
{
    return m_impl->pattern;
}

std::string Regex::escape(std::string_view literal)
{
    // A backslash before any ASCII character that is not a letter or digit makes it literal;
    // letters and digits (and all non-ASCII text) are literal as they stand.
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
                           || (c >= '0' && c <= '9');
        if (!plain)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace ostrel::platform
