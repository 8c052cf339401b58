#pragma once
// The one tokenizer of the command line for POSIX shells and PowerShell. One forward pass over
// the line's UTF-16 units builds command segments at every depth (operators, braces,
// parentheses, substitutions) and their tokens (words, redirects and their targets), then
// finds the segment and token under the cursor. It never rejects input: a line being typed is
// usually incomplete, so open quotes and substitutions run to the end and the token says what
// is still open. Nothing is expanded. Any number of threads may parse at once; one ParsedLine
// belongs to one thread, because a segment fills its word list on first use.

#include "OstrelComplete/Model/CompletionModel.h"
#include "OstrelComplete/Text/TextUtil.h"

#include <memory>
#include <optional>
#include <vector>

namespace ostrel::complete {

enum class ShellTokenKind : uint8_t { word, redirectOperator, redirectTarget };

class ShellToken {
public:
    ShellToken(int64_t start, int64_t end, Text raw, Text value, ShellTokenKind kind, bool isQuoted,
               std::optional<char16_t> openQuote)
        : start(start), end(end), raw(std::move(raw)), value(std::move(value)), kind(kind),
          isQuoted(isQuoted), openQuote(openQuote) {}

    const int64_t start;
    const int64_t end;
    // Text is UTF-16, so the unit lists are the strings themselves; a unit that is not
    // well-formed reads as U+FFFD only when converted for a person.
    const Text raw;     // as typed, quotes and escapes included
    const Text value;   // quotes and escapes removed; substitutions stay raw
    ShellTokenKind kind;
    const bool isQuoted;
    const std::optional<char16_t> openQuote;

    const Text& rawUnits() const { return raw; }
    const Text& valueUnits() const { return value; }
    TextSpan range() const { return {start, end}; }
    bool isUnterminated() const { return openQuote.has_value(); }
};

using TokenPtr = std::shared_ptr<ShellToken>;

// One simple command between operators.
class CommandSegment {
public:
    std::vector<TokenPtr> allTokens;
    int64_t start = 0;
    int64_t end = 0;
    int depth = 0;
    std::optional<Text> operatorBefore;
    std::optional<Text> operatorAfter;

    void add(TokenPtr token);
    const std::vector<TokenPtr>& tokens() const { return allTokens; }
    // The word tokens, without redirect operators and their targets; computed once.
    const std::vector<TokenPtr>& words() const;
    bool isEmpty() const { return allTokens.empty(); }
    TextSpan range() const { return {start, end}; }
    bool pipesOut() const;
    bool isPipedInto() const;

private:
    mutable std::optional<std::vector<TokenPtr>> m_cachedWords;
};

using SegmentPtr = std::shared_ptr<CommandSegment>;

struct ParsedLine {
    Text line;
    int64_t cursor = 0;   // clamped
    ShellKind shell = ShellKind::posix;
    std::vector<SegmentPtr> segments;   // every depth, by start and then depth
    SegmentPtr current;
    TokenPtr currentToken;
    int64_t currentWordIndex = 0;
    Text currentPrefix;      // unquoted text of the current token up to the cursor
    Text currentRawPrefix;   // raw text of the current token up to the cursor
    bool inComment = false;

    const Text& lineUnits() const { return line; }
    std::vector<SegmentPtr> topLevel() const;
};

namespace ShellParser {
    // Past this nesting depth, openers are word content: each level recurses, and a pasted
    // line of thousands of openers would otherwise run the thread out of stack.
    constexpr int MaxDepth = 256;

    ParsedLine parse(TextView line, int64_t cursor, ShellKind shell);
    inline ParsedLine parse(TextView line, ShellKind shell) { return parse(line, -1, shell); }

    // All of `units` as one word, spaces and operators included.
    TokenPtr readWord(TextView units, ShellKind shell);
    Text unquote(TextView word, ShellKind shell);
    std::optional<char16_t> openQuote(TextView word, ShellKind shell);

    // Text made safe to type as (part of) an unquoted word.
    Text escape(TextView text, ShellKind shell);
    // Text made safe to type inside an open quote ("'" or the double quote).
    Text escapeInsideQuote(TextView text, char16_t quote, ShellKind shell);
} // namespace ShellParser

} // namespace ostrel::complete
