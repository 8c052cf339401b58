#include "testsupport/PowerShellReader.h"

#include <array>

namespace ostrel::testsupport {

namespace {

constexpr std::array<std::string_view, 5> SingleQuotes{"'", "\u2018", "\u2019", "\u201A", "\u201B"};
constexpr std::array<std::string_view, 4> DoubleQuotes{"\"", "\u201C", "\u201D", "\u201E"};
// PowerShell's whitespace beyond space and tab: no-break space, next line, and the typographic
// spaces that the grammar's "Zs" category holds.
constexpr std::array<std::string_view, 4> OtherSpaces{"\u00A0", "\u0085", "\u2003", "\u3000"};

size_t startsWithOneOf(std::string_view text, const auto& set)
{
    for (const std::string_view item : set)
        if (text.starts_with(item))
            return item.size();
    return 0;
}

// Whether "$" followed by `next` starts an expansion: a variable name, "{", "(", or one of
// the automatic variables' signs.
bool expansionAfterDollar(std::string_view next)
{
    if (next.empty())
        return false;
    const char c = next.front();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '{'
        || c == '(' || c == '?' || c == '^' || c == '$' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// The backtick's escapes that stand for another character.
char escaped(char c)
{
    switch (c) {
    case '0': return '\0';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'e': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return c;
    }
}

class Reader {
public:
    explicit Reader(std::string_view line) : m_line(line) {}

    PowerShellReading read()
    {
        m_out.statements.emplace_back();
        while (m_at < m_line.size()) {
            if (skipSpace())
                continue;
            if (separator())
                continue;
            if (rest().starts_with('#')) {
                while (m_at < m_line.size() && m_line[m_at] != '\n')
                    ++m_at;
                continue;
            }
            word();
        }
        std::erase_if(m_out.statements, [](const auto& words) { return words.empty(); });
        return m_out;
    }

private:
    std::string_view rest() const { return m_line.substr(m_at); }

    bool skipSpace()
    {
        if (rest().starts_with(' ') || rest().starts_with('\t')) {
            ++m_at;
            return true;
        }
        if (const size_t n = startsWithOneOf(rest(), OtherSpaces)) {
            m_at += n;
            return true;
        }
        // A backtick at the end of a line continues the statement on the next one.
        if (rest().starts_with("`\n")) {
            m_at += 2;
            return true;
        }
        return false;
    }

    bool separator()
    {
        for (const std::string_view op : {"&&", "||", ";", "\n", "\r", "|", "&"})
            if (rest().starts_with(op)) {
                m_at += op.size();
                m_out.statements.emplace_back();
                return true;
            }
        return false;
    }

    bool endsWord() const
    {
        if (m_at >= m_line.size())
            return true;
        const char c = m_line[m_at];
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '|' || c == '&'
            || startsWithOneOf(rest(), OtherSpaces) != 0;
    }

    void word()
    {
        std::string value;
        bool atStart = true;
        while (!endsWord()) {
            const std::string_view here = rest();
            if (size_t n = startsWithOneOf(here, SingleQuotes)) {
                m_at += n;
                singleQuoted(value);
            } else if ((n = startsWithOneOf(here, DoubleQuotes))) {
                m_at += n;
                doubleQuoted(value);
            } else if (here.front() == '`') {
                if (here.size() < 2) {
                    m_out.open = true;
                    ++m_at;
                    break;
                }
                value += escaped(here[1]);
                m_at += 2;
            } else if (here.front() == '$') {
                if (expansionAfterDollar(here.substr(1)))
                    m_out.expands = true;
                value += '$';
                ++m_at;
            } else if (here.front() == '(' || here.front() == ')' || here.front() == '{' || here.front() == '}'
                       || here.front() == ',' || here.front() == '<' || here.front() == '>'
                       || (atStart && here.front() == '@')) {
                m_out.expands = true;   // a subexpression, a script block, an array or a redirection
                value += here.front();
                ++m_at;
            } else {
                value += here.front();
                ++m_at;
            }
            atStart = false;
        }
        m_out.statements.back().push_back(std::move(value));
    }

    void singleQuoted(std::string& value)
    {
        while (m_at < m_line.size()) {
            if (const size_t n = startsWithOneOf(rest(), SingleQuotes)) {
                const std::string_view quote = rest().substr(0, n);
                m_at += n;
                if (const size_t m = startsWithOneOf(rest(), SingleQuotes)) {
                    value += quote;
                    m_at += m;
                    continue;
                }
                return;
            }
            value += m_line[m_at++];
        }
        m_out.open = true;
    }

    void doubleQuoted(std::string& value)
    {
        while (m_at < m_line.size()) {
            const std::string_view here = rest();
            if (const size_t n = startsWithOneOf(here, DoubleQuotes)) {
                const std::string_view quote = here.substr(0, n);
                m_at += n;
                if (const size_t m = startsWithOneOf(rest(), DoubleQuotes)) {
                    value += quote;
                    m_at += m;
                    continue;
                }
                return;
            }
            if (here.front() == '`') {
                if (here.size() < 2)
                    break;
                value += escaped(here[1]);
                m_at += 2;
                continue;
            }
            if (here.front() == '$' && expansionAfterDollar(here.substr(1)))
                m_out.expands = true;
            value += here.front();
            ++m_at;
        }
        m_out.open = true;
    }

    std::string_view m_line;
    size_t m_at = 0;
    PowerShellReading m_out;
};

} // namespace

PowerShellReading readPowerShell(std::string_view line)
{
    return Reader(line).read();
}

} // namespace ostrel::testsupport
