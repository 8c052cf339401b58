#include "OstrelComplete/Shell/ShellParser.h"

#include <algorithm>
#include <unordered_set>

namespace ostrel::complete {

namespace {

constexpr char16_t Backslash = u'\\';
constexpr char16_t Backtick = u'`';
constexpr char16_t DoubleQuote = u'"';
constexpr char16_t SingleQuote = u'\'';
// PowerShell also reads U+2018-U+201B as single quotes and U+201C-U+201E as double quotes:
// each opens and closes a string of its kind, and two of them stand for one inside it.
bool powerShellSingle(char16_t u)
{
    return u == SingleQuote || (u >= u'\u2018' && u <= u'\u201B');
}
bool powerShellDouble(char16_t u)
{
    return u == DoubleQuote || (u >= u'\u201C' && u <= u'\u201E');
}
constexpr char16_t NoCloser = 0;

const Text LineFeedOperator = u"\n";

bool isBlankUnit(char16_t u) { return u == u' ' || u == u'\t'; }

// Whitespace for the duplication rule: the ASCII six and any non-ASCII White_Space unit.
bool isWordUnit(char16_t u)
{
    if (Chars::isSurrogate(u))
        return true;
    if (Chars::isWhiteSpace(u))
        return false;
    switch (u) {
    case u'&': case u'(': case u')': case u';': case u'<': case u'>': case u'|':
        return false;
    default:
        return true;
    }
}

// The first occurrence of a needle at or after a position, remembered: scans ask in rising
// order, and nested ranges would otherwise search the rest of the line again and again.
class Finder {
public:
    explicit Finder(TextView needle) : m_needle(needle) {}
    int64_t next(TextView s, int64_t i)
    {
        if (m_from < 0 || i < m_from || (m_found >= 0 && i > m_found)) {
            m_from = i;
            m_found = indexOf(s, m_needle, i);
        }
        return m_found;
    }

private:
    TextView m_needle;
    int64_t m_from = -1;
    int64_t m_found = -1;
};

struct RedirectMatch {
    int64_t length = 0;
    bool needsTarget = true;
    bool processSubstitution = false;
};

// One scan of one line (or of one word, for readWord). Offsets index `s` directly.
class ShellScanner {
public:
    ShellScanner(TextView units, ShellKind shell)
        : s(units), n(length(units)), ps(shell == ShellKind::powerShell),
          esc(ps ? Backtick : Backslash) {}

    TextView s;
    int64_t n;
    bool ps;
    char16_t esc;
    std::unordered_set<const ShellToken*> needsTargetSet;
    std::vector<SegmentPtr> segments;
    int64_t commentStart = -1;
    Finder lineFeeds{u"\n"};
    Finder arithmeticEnds{u"))"};
    Finder braceEnds{u"}"};

    bool isSingleQuote(char16_t u) const { return ps ? powerShellSingle(u) : u == SingleQuote; }
    bool isDoubleQuote(char16_t u) const { return ps ? powerShellDouble(u) : u == DoubleQuote; }
    bool quoteAt(int64_t i, int64_t end, bool single) const
    {
        return i < end && (single ? isSingleQuote(s[static_cast<size_t>(i)]) : isDoubleQuote(s[static_cast<size_t>(i)]));
    }

    int64_t parseRange(int64_t from, int64_t to, int depth, char16_t closer);
    TokenPtr readWord(int64_t start, int64_t end, int depth, char16_t closer, bool wholeRange);

private:
    SegmentPtr open(int64_t at, int depth, std::optional<Text> before)
    {
        auto segment = std::make_shared<CommandSegment>();
        segment->start = at;
        segment->depth = depth;
        segment->operatorBefore = std::move(before);
        return segment;
    }
    void close(const SegmentPtr& segment, int64_t at, std::optional<Text> after)
    {
        segment->end = at;
        segment->operatorAfter = std::move(after);
        segments.push_back(segment);
    }
    Text units(int64_t from, int64_t to) const
    {
        return Text(s.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
    }
    bool at(int64_t i, int64_t to, char16_t u) const { return i < to && s[static_cast<size_t>(i)] == u; }

    std::optional<Text> matchOperator(int64_t i, int64_t to) const;
    std::optional<RedirectMatch> matchRedirect(int64_t i, int64_t to) const;
    // Units of a duplication after "<&" or ">&": the count taken, 0 when a target is needed.
    int64_t afterDuplication(int64_t k, int64_t to) const;
    // Ends (one past) of substitutions read as raw word text; each scans its inside.
    int64_t commandSubstitutionEnd(int64_t i, int64_t end, int depth);
    int64_t backtickEnd(int64_t i, int64_t end, int depth);
    char16_t translated(char16_t u) const;
};

std::optional<Text> ShellScanner::matchOperator(int64_t i, int64_t to) const
{
    const char16_t u = s[static_cast<size_t>(i)];
    const bool hasNext = i + 1 < to;
    const char16_t next = hasNext ? s[static_cast<size_t>(i + 1)] : 0;
    switch (u) {
    case u'&':
        if (hasNext && next == u'&')
            return u"&&";
        if (hasNext && next == u'>' && !ps)
            return std::nullopt;
        return u"&";
    case u';':
        if (hasNext && next == u';')
            return ps ? Text(u";") : Text(u";;");
        return u";";
    case u'|':
        if (hasNext && next == u'|')
            return u"||";
        if (hasNext && next == u'&')
            return ps ? Text(u"|") : Text(u"|&");
        return u"|";
    default:
        return std::nullopt;
    }
}

int64_t ShellScanner::afterDuplication(int64_t k, int64_t to) const
{
    int64_t p = k;
    while (p < to && Chars::isAsciiDigit(s[static_cast<size_t>(p)]))
        ++p;
    if (at(p, to, u'-') && (p + 1 == to || Chars::isWhiteSpace(s[static_cast<size_t>(p + 1)])))
        ++p;
    if (p == k || (p < to && isWordUnit(s[static_cast<size_t>(p)])))
        return 0;
    return p - k;
}

std::optional<RedirectMatch> ShellScanner::matchRedirect(int64_t i, int64_t to) const
{
    const char16_t u = s[static_cast<size_t>(i)];
    int64_t j = i;
    if (!ps && u == u'&' && at(i + 1, to, u'>')) {
        j = i + 1;
    } else if (Chars::isAsciiDigit(u) || (ps && u == u'*')) {
        j = i + 1;
        while (j < to && Chars::isAsciiDigit(s[static_cast<size_t>(j)]))
            ++j;
        if (j >= to)
            return std::nullopt;
    }
    if (j >= to)
        return std::nullopt;
    const char16_t c = s[static_cast<size_t>(j)];
    if (!(c == u'>' || (!ps && c == u'<')))
        return std::nullopt;
    if (j == i && !ps && at(j + 1, to, u'('))
        return RedirectMatch{2, false, true};

    RedirectMatch match;
    int64_t op = 1;
    if (c == u'<') {
        if (at(j + 1, to, u'<') && (at(j + 2, to, u'<') || at(j + 2, to, u'-')))
            op = 3;
        else if (at(j + 1, to, u'<') || at(j + 1, to, u'>'))
            op = 2;
        else if (at(j + 1, to, u'&')) {
            const int64_t taken = afterDuplication(j + 2, to);
            op = 2 + taken;
            match.needsTarget = taken == 0;
        }
    } else {
        if (at(j + 1, to, u'&')) {
            const int64_t taken = afterDuplication(j + 2, to);
            op = 2 + taken;
            match.needsTarget = taken == 0;
        } else if (!ps && at(j + 1, to, u'|')) {
            op = 2;
        } else if (at(j + 1, to, u'>')) {
            op = 2;
        }
    }
    match.length = (j - i) + op;
    return match;
}

char16_t ShellScanner::translated(char16_t u) const
{
    if (!ps)
        return u;
    switch (u) {
    case u'0': return u'\0';
    case u'n': return u'\n';
    case u'r': return u'\r';
    case u't': return u'\t';
    default: return u;
    }
}

int64_t ShellScanner::commandSubstitutionEnd(int64_t i, int64_t end, int depth)
{
    // s[i] is "$" (or "@" in PowerShell) and s[i + 1] is "(".
    if (!ps && s[static_cast<size_t>(i)] == u'$' && at(i + 2, end, u'(')) {
        // Arithmetic is not scanned: it runs to the first "))" found in the whole line.
        const int64_t close = arithmeticEnds.next(s, i + 3);
        return close < 0 ? end : std::min(close + 2, end);
    }
    return parseRange(i + 2, end, depth + 1, u')');
}

int64_t ShellScanner::backtickEnd(int64_t i, int64_t end, int depth)
{
    int64_t k = i + 1;
    while (k < end && s[static_cast<size_t>(k)] != Backtick)
        k += s[static_cast<size_t>(k)] == Backslash ? 2 : 1;
    const int64_t inside = std::min(k, end);
    parseRange(i + 1, inside, depth + 1, NoCloser);
    return k < end ? k + 1 : end;
}

TokenPtr ShellScanner::readWord(int64_t start, int64_t end, int depth, char16_t closer, bool wholeRange)
{
    Text value;
    bool quoted = false;
    std::optional<char16_t> openQuote;
    int64_t i = start;
    const bool canNest = depth < ShellParser::MaxDepth;

    auto finish = [&](int64_t stop) {
        return std::make_shared<ShellToken>(start, stop, units(start, stop), std::move(value),
                                            ShellTokenKind::word, quoted, openQuote);
    };
    auto endOpen = [&](char16_t quote) {
        quoted = true;
        openQuote = quote;
        return finish(end);
    };

    while (i < end) {
        const char16_t u = s[static_cast<size_t>(i)];
        if (!wholeRange) {
            if (u == u' ' || u == u'\t' || u == u'\n' || u == u'\r')
                break;
            if (i > start
                && (u == u'&' || u == u';' || u == u'>' || u == u'|' || (!ps && u == u'<')
                    || (closer == u')' && u == u')')))
                break;
        }
        if (u == esc) {
            quoted = true;
            if (i + 1 >= end)
                return finish(end);
            const char16_t next = s[static_cast<size_t>(i + 1)];
            if (next != u'\n')
                value.push_back(translated(next));
            i += 2;
            continue;
        }
        if (isDoubleQuote(u)) {
            if (i + 1 >= end)
                return endOpen(DoubleQuote);
            int64_t j = i + 1;
            for (;;) {
                if (j >= end)
                    return endOpen(DoubleQuote);
                const char16_t c = s[static_cast<size_t>(j)];
                if (isDoubleQuote(c)) {
                    if (ps && quoteAt(j + 1, end, false)) {
                        value.push_back(c);
                        j += 2;
                        continue;
                    }
                    ++j;
                    quoted = true;
                    break;
                }
                if (c == esc && j + 1 < end) {
                    const char16_t next = s[static_cast<size_t>(j + 1)];
                    if (ps) {
                        value.push_back(translated(next));
                        j += 2;
                    } else if (next == DoubleQuote || next == u'$' || next == Backslash || next == Backtick) {
                        value.push_back(next);
                        j += 2;
                    } else if (next == u'\n') {
                        j += 2;
                    } else {
                        value.push_back(Backslash);
                        j += 1;
                    }
                    continue;
                }
                if (canNest && !ps && c == Backtick) {
                    const int64_t stop = backtickEnd(j, end, depth);
                    value.append(s.substr(static_cast<size_t>(j), static_cast<size_t>(stop - j)));
                    j = stop;
                    continue;
                }
                if (canNest && c == u'$' && at(j + 1, end, u'(')) {
                    const int64_t stop = commandSubstitutionEnd(j, end, depth);
                    value.append(s.substr(static_cast<size_t>(j), static_cast<size_t>(stop - j)));
                    j = stop;
                    continue;
                }
                value.push_back(c);
                ++j;
            }
            i = j;
            continue;
        }
        if (!ps && u == u'$' && at(i + 1, end, SingleQuote)) {
            if (i + 2 >= end)
                return endOpen(SingleQuote);
            int64_t j = i + 2;
            for (;;) {
                if (j >= end)
                    return endOpen(SingleQuote);
                const char16_t c = s[static_cast<size_t>(j)];
                if (c == Backslash && j + 1 < end) {
                    const char16_t next = s[static_cast<size_t>(j + 1)];
                    value.push_back(next == u't' ? u'\t' : next == u'r' ? u'\r' : next == u'n' ? u'\n' : next);
                    j += 2;
                    continue;
                }
                if (c == SingleQuote) {
                    quoted = true;
                    ++j;
                    break;
                }
                value.push_back(c);
                ++j;
            }
            i = j;
            continue;
        }
        if (u == u'$' && at(i + 1, end, u'{')) {
            const int64_t close = braceEnds.next(s, i + 2);
            const int64_t stop = close < 0 || close >= end ? end : close + 1;
            value.append(s.substr(static_cast<size_t>(i), static_cast<size_t>(stop - i)));
            i = stop;
            continue;
        }
        if (canNest && (u == u'$' || (ps && u == u'@')) && at(i + 1, end, u'(')) {
            const int64_t stop = commandSubstitutionEnd(i, end, depth);
            value.append(s.substr(static_cast<size_t>(i), static_cast<size_t>(stop - i)));
            i = stop;
            continue;
        }
        if (isSingleQuote(u)) {
            if (i + 1 >= end)
                return endOpen(SingleQuote);
            int64_t j = i + 1;
            for (;;) {
                if (j >= end)
                    return endOpen(SingleQuote);
                const char16_t c = s[static_cast<size_t>(j)];
                if (isSingleQuote(c)) {
                    if (ps && quoteAt(j + 1, end, true)) {
                        value.push_back(c);
                        j += 2;
                        continue;
                    }
                    quoted = true;
                    ++j;
                    break;
                }
                value.push_back(c);
                ++j;
            }
            i = j;
            continue;
        }
        if (canNest && !ps && u == Backtick) {
            const int64_t stop = backtickEnd(i, end, depth);
            value.append(s.substr(static_cast<size_t>(i), static_cast<size_t>(stop - i)));
            i = stop;
            continue;
        }
        value.push_back(u);
        ++i;
    }
    return finish(i);
}

int64_t ShellScanner::parseRange(int64_t from, int64_t to, int depth, char16_t closer)
{
    SegmentPtr segment = open(from, depth, std::nullopt);
    bool pendingTarget = false;
    auto split = [&](int64_t at, const Text& op, int64_t next) {
        close(segment, at, op);
        segment = open(next, depth, op);
        pendingTarget = false;
    };
    if (from >= to) {
        close(segment, to, std::nullopt);
        return to;
    }
    const bool canNest = depth < ShellParser::MaxDepth;
    int64_t i = from;
    while (i < to) {
        const char16_t u = s[static_cast<size_t>(i)];
        if (isBlankUnit(u)) {
            ++i;
            continue;
        }
        if (u == u'\n' || u == u'\r') {
            split(i, LineFeedOperator, i + 1);
            ++i;
            continue;
        }
        if (closer != NoCloser && u == closer) {
            close(segment, i, std::nullopt);
            return i + 1;
        }
        if (u == u'#') {
            if (commentStart < 0)
                commentStart = i;
            const int64_t lineEnd = lineFeeds.next(s, i);
            if (lineEnd < 0 || lineEnd >= to) {
                close(segment, to, std::nullopt);
                return to;
            }
            i = lineEnd;
            continue;
        }
        if (auto op = matchOperator(i, to)) {
            if (ps && *op == u"&") {
                ++i;
                continue;
            }
            const int64_t next = i + length(*op);
            split(i, *op, next);
            i = next;
            continue;
        }
        if ((u == u'{' || u == u'}')
            && (i + 1 == to || isBlankUnit(s[static_cast<size_t>(i + 1)])
                || s[static_cast<size_t>(i + 1)] == u'\n' || s[static_cast<size_t>(i + 1)] == u';')) {
            split(i, Text(1, u), i + 1);
            ++i;
            continue;
        }
        if (u == u'(' && canNest) {
            close(segment, i, Text(u"("));
            const int64_t r = parseRange(i + 1, to, depth + 1, u')');
            segment = open(r, depth, Text(u")"));
            pendingTarget = false;
            i = r;
            continue;
        }
        if (auto redirect = matchRedirect(i, to); redirect && (!redirect->processSubstitution || canNest)) {
            if (redirect->processSubstitution) {
                const int64_t r = parseRange(i + 2, to, depth + 1, u')');
                Text raw = units(i, r);
                segment->add(std::make_shared<ShellToken>(i, r, raw, raw, ShellTokenKind::word, true,
                                                          std::nullopt));
                i = r;
                continue;
            }
            const int64_t stop = i + redirect->length;
            Text raw = units(i, stop);
            auto token = std::make_shared<ShellToken>(i, stop, raw, raw, ShellTokenKind::redirectOperator,
                                                      false, std::nullopt);
            pendingTarget = redirect->needsTarget;
            if (pendingTarget)
                needsTargetSet.insert(token.get());
            segment->add(std::move(token));
            i = stop;
            continue;
        }
        auto word = readWord(i, to, depth, closer, false);
        word->kind = pendingTarget ? ShellTokenKind::redirectTarget : ShellTokenKind::word;
        const int64_t next = word->end > i ? word->end : i + 1;
        segment->add(std::move(word));
        pendingTarget = false;
        i = next;
    }
    close(segment, to, std::nullopt);
    return to;
}

const std::unordered_set<char16_t>& specialSet(ShellKind shell)
{
    static const std::unordered_set<char16_t> posix = {
        u' ', u'\t', u'\\', u'\'', u'"', u'$', u'&', u'|', u';', u'(', u')', u'<',
        u'>', u'*', u'?', u'[', u']', u'{', u'}', u'!', u'#', u'`'};
    static const std::unordered_set<char16_t> powerShell = {
        u' ', u'\t', u'\'', u'"', u'$', u'&', u'|', u';', u'(', u')', u'{', u'}',
        u'<', u'>', u',', u'@', u'#', u'`', u'\u2018', u'\u2019', u'\u201A', u'\u201B',
        u'\u201C', u'\u201D', u'\u201E'};
    return shell == ShellKind::powerShell ? powerShell : posix;
}

TokenPtr emptyToken(int64_t at, ShellTokenKind kind)
{
    return std::make_shared<ShellToken>(at, at, Text(), Text(), kind, false, std::nullopt);
}

} // namespace

void CommandSegment::add(TokenPtr token)
{
    allTokens.push_back(std::move(token));
    m_cachedWords.reset();
}

const std::vector<TokenPtr>& CommandSegment::words() const
{
    if (!m_cachedWords) {
        std::vector<TokenPtr> words;
        for (const auto& token : allTokens)
            if (token->kind == ShellTokenKind::word)
                words.push_back(token);
        m_cachedWords = std::move(words);
    }
    return *m_cachedWords;
}

bool CommandSegment::pipesOut() const
{
    return operatorAfter && (*operatorAfter == u"|" || *operatorAfter == u"|&");
}

bool CommandSegment::isPipedInto() const
{
    return operatorBefore && (*operatorBefore == u"|" || *operatorBefore == u"|&");
}

std::vector<SegmentPtr> ParsedLine::topLevel() const
{
    std::vector<SegmentPtr> out;
    for (const auto& segment : segments)
        if (segment->depth == 0)
            out.push_back(segment);
    return out;
}

namespace ShellParser {

ParsedLine parse(TextView line, int64_t cursor, ShellKind shell)
{
    ParsedLine parsed;
    parsed.line = Text(line);
    parsed.shell = shell;
    const int64_t n = length(line);
    parsed.cursor = cursor < 0 || cursor > n ? n : cursor;
    const int64_t at = parsed.cursor;

    ShellScanner scanner(parsed.line, shell);
    scanner.parseRange(0, n, 0, NoCloser);
    parsed.segments = std::move(scanner.segments);
    std::stable_sort(parsed.segments.begin(), parsed.segments.end(), [](const SegmentPtr& a, const SegmentPtr& b) {
        return a->start != b->start ? a->start < b->start : a->depth < b->depth;
    });

    SegmentPtr current;
    for (const auto& segment : parsed.segments)
        if (segment->start <= at && at <= segment->end && (!current || segment->depth >= current->depth))
            current = segment;
    if (!current) {
        for (const auto& segment : parsed.segments)
            if (segment->start <= at)
                current = segment;
        if (!current)
            current = parsed.segments.front();
    }
    parsed.current = current;

    TokenPtr token;
    for (const auto& candidate : current->allTokens)
        if (candidate->start < at && at <= candidate->end && candidate->kind != ShellTokenKind::redirectOperator)
            token = candidate;
    if (!token) {
        TokenPtr before;
        for (const auto& candidate : current->allTokens)
            if (candidate->end <= at)
                before = candidate;
        const bool target = before && before->kind == ShellTokenKind::redirectOperator
            && scanner.needsTargetSet.count(before.get()) > 0;
        token = emptyToken(at, target ? ShellTokenKind::redirectTarget : ShellTokenKind::word);
    }
    parsed.currentToken = token;

    parsed.currentRawPrefix = wellFormed(parsed.line.substr(static_cast<size_t>(token->start),
                                                            static_cast<size_t>(at - token->start)));
    if (at == token->end)
        parsed.currentPrefix = wellFormed(token->value);
    else
        parsed.currentPrefix = wellFormed(
            readWord(TextView(parsed.line).substr(static_cast<size_t>(token->start),
                                                  static_cast<size_t>(at - token->start)),
                     shell)->value);

    for (const auto& word : current->words())
        if (word->start < token->start)
            ++parsed.currentWordIndex;
    parsed.inComment = scanner.commentStart >= 0 && scanner.commentStart < at;
    return parsed;
}

TokenPtr readWord(TextView units, ShellKind shell)
{
    if (units.empty())
        return emptyToken(0, ShellTokenKind::word);
    ShellScanner scanner(units, shell);
    return scanner.readWord(0, length(units), 0, NoCloser, true);
}

Text unquote(TextView word, ShellKind shell) { return readWord(word, shell)->value; }

std::optional<char16_t> openQuote(TextView word, ShellKind shell) { return readWord(word, shell)->openQuote; }

Text escape(TextView text, ShellKind shell)
{
    const auto& special = specialSet(shell);
    const char16_t esc = shell == ShellKind::powerShell ? Backtick : Backslash;
    Text out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u == u'\n') {
            // An escaped line feed is a line continuation and would vanish; quoted it stays.
            // A run shares one pair of quotes: PowerShell reads '' inside quotes as a quote.
            if (i > 0 && text[i - 1] == u'\n') {
                out.back() = u'\n';
                out.push_back(u'\'');
            } else
                out += u"'\n'";
            continue;
        }
        if (special.count(u) || (shell == ShellKind::posix && i == 0 && u == u'~'))
            out.push_back(esc);
        out.push_back(u);
    }
    return out;
}

Text escapeInsideQuote(TextView text, char16_t quote, ShellKind shell)
{
    Text out;
    out.reserve(text.size() + 8);
    const bool ps = shell == ShellKind::powerShell;
    for (const char16_t u : text) {
        if (quote == SingleQuote) {
            // A quote, backslash or "!" goes outside the quotes, behind a backslash: POSIX
            // shells, fish and csh then read it alike (inside fish's single quotes a backslash
            // escapes; inside csh's, history reads "!"). PowerShell doubles each of its five
            // single quotes instead.
            if (ps && powerShellSingle(u)) {
                out.push_back(u);
                out.push_back(u);
            } else if (!ps && (u == SingleQuote || u == Backslash || u == u'!')) {
                out += u"'\\";
                out.push_back(u);
                out.push_back(u'\'');
            } else {
                out.push_back(u);
            }
            continue;
        }
        if (!ps && (u == u'!' || u == DoubleQuote || u == u'$' || u == Backslash)) {
            // Each goes outside the quotes behind a backslash, which every family reads alike:
            // inside them an interactive bash and csh expand "!" from their history, and csh
            // reads neither "\$" nor "\"" as an escape.
            out += u"\"\\";
            out.push_back(u);
            out.push_back(DoubleQuote);
            continue;
        }
        if (!ps && u == Backtick) {
            // fish keeps a backslash before it inside double quotes; single quotes hold it in both.
            out += u"\"'`'\"";
            continue;
        }
        if ((ps ? powerShellDouble(u) : u == DoubleQuote) || u == u'$' || u == Backtick || (!ps && u == Backslash))
            out.push_back(ps ? Backtick : Backslash);
        out.push_back(u);
    }
    return out;
}

} // namespace ShellParser

} // namespace ostrel::complete
