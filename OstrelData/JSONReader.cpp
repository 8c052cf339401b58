// The JSON text reader: one strict recursive pass over the bytes (RFC 8259), no tokenizer.
// Numbers are sliced from the input unconverted, a string's bytes are checked as UTF-8 once
// at its closing quote, nesting deeper than 64 levels is refused (which also bounds the
// recursion), and every fault names the byte offset at which it was found.

#include "OstrelData/JSONValue.h"

#include "OstrelPlatform/Utf8.h"

#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>

namespace ostrel::data {

namespace {

constexpr int MaxDepth = 64;

bool isDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isWellFormedUtf8(const uint8_t* p, const uint8_t* end)
{
    return platform::Utf8::validRun(p, end) == static_cast<size_t>(end - p);
}

// Eight bytes at a time: does the word hold a quote, a backslash or a byte below 0x20?
bool hasStringSpecial(uint64_t word)
{
    constexpr uint64_t Ones = 0x0101010101010101ULL;
    constexpr uint64_t Highs = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t v) { return (v - Ones) & ~v & Highs; };
    const uint64_t below = (word - Ones * 0x20) & ~word & Highs;
    return hasZero(word ^ (Ones * '"')) | hasZero(word ^ (Ones * '\\')) | below;
}

} // namespace

class JSONReader {
public:
    JSONReader(const uint8_t* begin, const uint8_t* end, const JSONValue::MemberFilter* keep = nullptr)
        : m_begin(begin), m_p(begin), m_end(end), m_keep(keep)
    {
    }

    JSONValue document()
    {
        if (m_end - m_p >= 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF)
            m_p += 3;
        skipWhitespace();
        JSONValue result = value(0);
        skipWhitespace();
        if (m_p != m_end)
            throw JSONValue::ParseError("Unexpected text after the JSON value.");
        return result;
    }

private:
    [[noreturn]] void fail(const char* message, const uint8_t* at) const
    {
        std::string text(message);
        text += " at byte ";
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, at - m_begin).ptr);
        text += '.';
        throw JSONValue::ParseError(text);
    }

    void skipWhitespace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    JSONValue value(int depth)
    {
        if (depth > MaxDepth)
            fail("JSON nested too deeply", m_p);
        if (m_p == m_end)
            fail("JSON ended early", m_p);
        switch (*m_p) {
        case '"': return JSONValue(string());
        case '[': return array(depth);
        case '{': return object(depth);
        case 't': return literal("true", JSONValue(true));
        case 'f': return literal("false", JSONValue(false));
        case 'n': return literal("null", JSONValue());
        default: return number();
        }
    }

    JSONValue literal(std::string_view word, JSONValue result)
    {
        if (static_cast<size_t>(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0)
            fail("Unexpected text", m_p);
        m_p += word.size();
        return result;
    }

    JSONValue number()
    {
        const uint8_t* start = m_p;
        if (*m_p == '-')
            ++m_p;
        if (m_p == m_end || !isDigit(*m_p))
            fail("Unexpected text", m_p);
        if (*m_p == '0')
            ++m_p;
        else
            skipDigits();
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                fail("Bad number", m_p);
            skipDigits();
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !isDigit(*m_p))
                fail("Bad number", m_p);
            skipDigits();
        }
        return JSONValue(JSONValue::Number{std::string(reinterpret_cast<const char*>(start), m_p - start)});
    }

    void skipDigits()
    {
        while (m_p < m_end && isDigit(*m_p))
            ++m_p;
    }

    JSONValue array(int depth)
    {
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return JSONValue(JSONValue::Array());
        }
        const size_t base = m_elements.size();
        for (;;) {
            skipWhitespace();
            JSONValue element = value(depth + 1);
            m_elements.push_back(std::move(element));
            skipWhitespace();
            if (m_p == m_end)
                fail("JSON ended early", m_p);
            if (*m_p == ',') {
                ++m_p;
            } else if (*m_p == ']') {
                ++m_p;
                return JSONValue(take(m_elements, base));
            } else {
                fail("Expected ',' or ']'", m_p);
            }
        }
    }

    JSONValue object(int depth)
    {
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return JSONValue(JSONObject());
        }
        const size_t base = m_members.size();
        for (;;) {
            skipWhitespace();
            if (m_p == m_end || *m_p != '"')
                fail("Expected a member name", m_p);
            std::string key = string();
            skipWhitespace();
            if (m_p == m_end || *m_p != ':')
                fail("Expected ':'", m_p);
            ++m_p;
            skipWhitespace();
            if (depth == 0 && m_keep && !(*m_keep)(key)) {
                skip(depth + 1);
            } else {
                JSONValue member = value(depth + 1);
                m_members.emplace_back(std::move(key), std::move(member));
            }
            skipWhitespace();
            if (m_p == m_end)
                fail("JSON ended early", m_p);
            if (*m_p == ',') {
                ++m_p;
            } else if (*m_p == '}') {
                ++m_p;
                JSONObject result;
                result.members = take(m_members, base);
                return JSONValue(std::move(result));
            } else {
                fail("Expected ',' or '}'", m_p);
            }
        }
    }

    // Reads a value as value() does, with every check, but keeps nothing of its arrays and
    // objects, so a large member costs no memory.
    void skip(int depth)
    {
        if (depth > MaxDepth)
            fail("JSON nested too deeply", m_p);
        if (m_p == m_end)
            fail("JSON ended early", m_p);
        const uint8_t open = *m_p;
        if (open == '"') {
            skipString();
            return;
        }
        if (open != '[' && open != '{') {
            value(depth);   // a number or a literal: small, and checked the one way
            return;
        }
        const uint8_t close = open == '[' ? ']' : '}';
        ++m_p;
        skipWhitespace();
        if (m_p < m_end && *m_p == close) {
            ++m_p;
            return;
        }
        for (;;) {
            skipWhitespace();
            if (open == '{') {
                if (m_p == m_end || *m_p != '"')
                    fail("Expected a member name", m_p);
                skipString();
                skipWhitespace();
                if (m_p == m_end || *m_p != ':')
                    fail("Expected ':'", m_p);
                ++m_p;
                skipWhitespace();
            }
            skip(depth + 1);
            skipWhitespace();
            if (m_p == m_end)
                fail("JSON ended early", m_p);
            if (*m_p == ',') {
                ++m_p;
            } else if (*m_p == close) {
                ++m_p;
                return;
            } else {
                fail(open == '[' ? "Expected ',' or ']'" : "Expected ',' or '}'", m_p);
            }
        }
    }

    // A string checked as string() checks it, without making it. Escapes are ASCII, so they
    // split the raw text exactly where they split the decoded one, and what they decode to is
    // well-formed: the raw bytes are well-formed UTF-8 exactly when the decoded text is.
    void skipString()
    {
        const uint8_t* start = ++m_p;
        uint64_t seen = 0;
        for (;;) {
            while (m_end - m_p >= 8) {
                uint64_t word;
                std::memcpy(&word, m_p, 8);
                if (hasStringSpecial(word))
                    break;
                seen |= word;
                m_p += 8;
            }
            while (m_p < m_end && *m_p >= 0x20 && *m_p != '"' && *m_p != '\\')
                seen |= *m_p++;
            if (m_p == m_end)
                fail("Text ended inside a string", m_end);
            const uint8_t c = *m_p;
            if (c == '"')
                break;
            if (c < 0x20)
                fail("Control character inside a string", m_p);
            skipEscape();
        }
        const uint8_t* end = m_p++;
        if ((seen & 0x8080808080808080ULL) && !isWellFormedUtf8(start, end))
            fail("A string isn't valid UTF-8", m_p);
    }

    void skipEscape()
    {
        ++m_p;
        if (m_p == m_end)
            fail("Text ended inside a string", m_end);
        const uint8_t letter = *m_p++;
        if (letter == 'u') {
            unicodeEscape();
            return;
        }
        if (!std::strchr("\"\\/bfnrt", letter) || letter == 0)
            fail("Bad escape in a string", m_p);
    }

    // At the opening quote.
    std::string string()
    {
        ++m_p;
        std::string out;
        uint64_t seen = 0;   // OR of every raw byte taken, for the UTF-8 check
        for (;;) {
            const uint8_t* run = m_p;
            while (m_end - m_p >= 8) {
                uint64_t word;
                std::memcpy(&word, m_p, 8);
                if (hasStringSpecial(word))
                    break;
                seen |= word;
                m_p += 8;
            }
            while (m_p < m_end && *m_p >= 0x20 && *m_p != '"' && *m_p != '\\')
                seen |= *m_p++;
            out.append(reinterpret_cast<const char*>(run), m_p - run);
            if (m_p == m_end)
                fail("Text ended inside a string", m_end);
            const uint8_t c = *m_p;
            if (c == '"')
                break;
            if (c < 0x20)
                fail("Control character inside a string", m_p);
            escape(out);
        }
        ++m_p;
        if ((seen & 0x8080808080808080ULL)
            && !isWellFormedUtf8(reinterpret_cast<const uint8_t*>(out.data()),
                                 reinterpret_cast<const uint8_t*>(out.data()) + out.size()))
            fail("A string isn't valid UTF-8", m_p);
        return out;
    }

    // At a backslash inside a string.
    void escape(std::string& out)
    {
        ++m_p;
        if (m_p == m_end)
            fail("Text ended inside a string", m_end);
        const uint8_t letter = *m_p++;
        switch (letter) {
        case '"': out.push_back('"'); return;
        case '\\': out.push_back('\\'); return;
        case '/': out.push_back('/'); return;
        case 'b': out.push_back('\b'); return;
        case 'f': out.push_back('\f'); return;
        case 'n': out.push_back('\n'); return;
        case 'r': out.push_back('\r'); return;
        case 't': out.push_back('\t'); return;
        case 'u': platform::Utf8::append(out, unicodeEscape()); return;
        default: fail("Bad escape in a string", m_p);
        }
    }

    uint32_t hex4()
    {
        if (m_end - m_p < 4)
            fail("Bad \\u escape", m_p);
        uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_p[i]);
            if (digit < 0)
                fail("Bad \\u escape", m_p);
            unit = unit << 4 | static_cast<uint32_t>(digit);
        }
        m_p += 4;
        return unit;
    }

    // After "\u". A high surrogate takes the low one of a following escape; a surrogate
    // without its partner becomes U+FFFD.
    uint32_t unicodeEscape()
    {
        const uint32_t unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return 0xFFFD;
        if (unit < 0xD800 || unit > 0xDBFF)
            return unit;
        if (m_end - m_p < 6 || m_p[0] != '\\' || m_p[1] != 'u')
            return 0xFFFD;
        const uint8_t* second = m_p;
        m_p += 2;
        const uint32_t low = hex4();
        if (low >= 0xDC00 && low <= 0xDFFF)
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        m_p = second;   // the second escape is read again on its own
        return 0xFFFD;
    }

    // The items above `base` of a scratch stack, moved into a list of their exact size.
    template <class T> static std::vector<T> take(std::vector<T>& stack, size_t base)
    {
        std::vector<T> items(std::make_move_iterator(stack.begin() + static_cast<ptrdiff_t>(base)),
                             std::make_move_iterator(stack.end()));
        stack.erase(stack.begin() + static_cast<ptrdiff_t>(base), stack.end());
        return items;
    }

    const uint8_t* m_begin;
    const uint8_t* m_p;
    const uint8_t* m_end;
    const JSONValue::MemberFilter* m_keep;   // which members of the top-level object are kept
    // Elements and members of the containers being read, innermost last: each container's
    // list is allocated once, at its final size, instead of growing.
    std::vector<JSONValue> m_elements;
    std::vector<JSONObject::Member> m_members;
};

JSONValue JSONValue::parse(std::string_view text)
{
    return parse(asBytes(text));
}

JSONValue JSONValue::parse(ByteView bytes)
{
    return JSONReader(bytes.data(), bytes.data() + bytes.size()).document();
}

JSONValue JSONValue::parse(ByteView bytes, const MemberFilter& keep)
{
    return JSONReader(bytes.data(), bytes.data() + bytes.size(), &keep).document();
}

} // namespace ostrel::data
