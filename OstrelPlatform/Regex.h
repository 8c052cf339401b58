#pragma once
// Regular expressions in ICU's dialect (the one the system's patterns are written in), on UTF-8
// text. Offsets are byte offsets into the UTF-8 text. Every match runs under a time limit so a
// pattern from outside cannot hang the caller; a match that hits it throws RegexError. Invalid
// UTF-8 reads as U+FFFD (and comes out of replaceAll as U+FFFD). A Regex may be used from
// several threads at once: each call matches on its own clone of the compiled pattern.

#include "OstrelPlatform/Error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

class RegexError : public ostrel::Error {
public:
    enum class Kind { Syntax, TimedOut, Other };
    explicit RegexError(const std::string& message, Kind kind = Kind::Other, std::string problem = {},
                        std::optional<size_t> offset = std::nullopt)
        : Error(message), m_kind(kind), m_problem(std::move(problem)), m_offset(offset) {}
    Kind kind() const { return m_kind; }
    // For a pattern ICU refused: what is wrong as a short English phrase ("a parenthesis is
    // not closed"), and where, in characters from the pattern's start, when ICU says.
    const std::string& problem() const { return m_problem; }
    std::optional<size_t> offset() const { return m_offset; }

private:
    Kind m_kind;
    std::string m_problem;
    std::optional<size_t> m_offset;
};

class Regex {
public:
    enum class Option : uint32_t {
        None = 0,
        CaseInsensitive = 1u << 0,
        Multiline = 1u << 1,      // ^ and $ at line ends
        DotAll = 1u << 2,         // . matches line ends
        Comments = 1u << 3,       // white space and #-comments in the pattern
    };
    struct Range {
        size_t offset = 0;
        size_t length = 0;
        bool operator==(const Range&) const = default;
    };
    struct Match {
        Range whole;
        std::vector<std::optional<Range>> groups;   // group 1.. ; absent when it took no part
    };

    // Throws RegexError for a pattern ICU refuses. The limit is ICU's, counted in match steps of
    // about a millisecond each; it is at least one.
    explicit Regex(std::string_view pattern, Option options = Option::None,
                   std::chrono::milliseconds timeLimit = std::chrono::milliseconds(1000));
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool matches(std::string_view text) const;           // the whole text
    bool contains(std::string_view text) const;          // anywhere
    std::optional<Match> firstMatch(std::string_view text, size_t from = 0) const;
    std::vector<Match> allMatches(std::string_view text) const;
    // `replacement` uses ICU's template syntax ($1, \$ for a literal dollar).
    std::string replaceAll(std::string_view text, std::string_view replacement) const;
    // The same on UTF-16, for callers that run many passes over one text.
    std::u16string replaceAll(std::u16string_view text, std::u16string_view replacement) const;
    const std::string& pattern() const;

    // Escapes `literal` so it matches only itself.
    static std::string escape(std::string_view literal);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

constexpr Regex::Option operator|(Regex::Option a, Regex::Option b)
{
    return static_cast<Regex::Option>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

} // namespace ostrel::platform
