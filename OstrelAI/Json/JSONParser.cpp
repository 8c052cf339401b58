// The strict reader: one pass over the bytes with an integer position. Whitespace is exactly
// space, tab, LF and CR; no byte-order mark is skipped; any fault, trailing text or nesting of
// 200 gives absent, with no reason. Strings are gathered as bytes and decoded once at the
// closing quote, ill-formed UTF-8 becoming U+FFFD.

#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace ostrel::ai {

namespace {

class JSONParser {
public:
    explicit JSONParser(ByteView input) : m_at(input.data()), m_end(input.data() + input.size()) {}

    std::optional<JSON> parseDocument()
    {
        skipWhitespace();
        JSON value;
        if (!readValue(value))
            return std::nullopt;
        skipWhitespace();
        if (m_at != m_end)
            return std::nullopt;
        return value;
    }

private:
    void skipWhitespace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool readValue(JSON& out)
    {
        if (m_at >= m_end || m_depth >= JSON::MaxDepth)
            return false;
        switch (*m_at) {
        case '"': {
            std::string text;
            if (!readString(text))
                return false;
            out = JSON(std::move(text));
            return true;
        }
        case '[':
            return readArray(out);
        case '{':
            return readObject(out);
        case 't':
            return readLiteral("true", JSON(true), out);
        case 'f':
            return readLiteral("false", JSON(false), out);
        case 'n':
            return readLiteral("null", JSON(), out);
        default:
            return readNumber(out);
        }
    }

    bool readLiteral(std::string_view word, JSON value, JSON& out)
    {
        if (size_t(m_end - m_at) < word.size() || std::string_view(reinterpret_cast<const char*>(m_at), word.size()) != word)
            return false;
        m_at += word.size();
        out = std::move(value);
        return true;
    }

    bool readArray(JSON& out)
    {
        ++m_at;
        ++m_depth;
        skipWhitespace();
        JSON::Array items;
        if (m_at < m_end && *m_at == ']') {
            ++m_at;
            --m_depth;
            out = JSON(std::move(items));
            return true;
        }
        for (;;) {
            skipWhitespace();
            JSON item;
            if (!readValue(item))
                return false;
            items.push_back(std::move(item));
            skipWhitespace();
            if (m_at >= m_end)
                return false;
            if (*m_at == ',') {
                ++m_at;
                continue;
            }
            if (*m_at != ']')
                return false;
            ++m_at;
            --m_depth;
            out = JSON(std::move(items));
            return true;
        }
    }

    bool readObject(JSON& out)
    {
        ++m_at;
        ++m_depth;
        skipWhitespace();
        JSONObject object;
        if (m_at < m_end && *m_at == '}') {
            ++m_at;
            --m_depth;
            out = JSON(std::move(object));
            return true;
        }
        std::string key;
        for (;;) {
            skipWhitespace();
            if (m_at >= m_end || *m_at != '"')
                return false;
            key.clear();
            if (!readString(key))
                return false;
            skipWhitespace();
            if (m_at >= m_end || *m_at != ':')
                return false;
            ++m_at;
            skipWhitespace();
            JSON value;
            if (!readValue(value))
                return false;
            object.set(key, std::move(value));
            skipWhitespace();
            if (m_at >= m_end)
                return false;
            if (*m_at == ',') {
                ++m_at;
                continue;
            }
            if (*m_at != '}')
                return false;
            ++m_at;
            --m_depth;
            out = JSON(std::move(object));
            return true;
        }
    }

    static int hexDigit(uint8_t c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Four hex digits at `at`, or -1.
    int readHex4(const uint8_t* at) const
    {
        if (m_end - at < 4)
            return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(at[i]);
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    static void appendScalar(char32_t scalar, std::string& out)
    {
        if (scalar < 0x80) {
            out += static_cast<char>(scalar);
        } else if (scalar < 0x800) {
            out += static_cast<char>(0xC0 | (scalar >> 6));
            out += static_cast<char>(0x80 | (scalar & 0x3F));
        } else if (scalar < 0x10000) {
            out += static_cast<char>(0xE0 | (scalar >> 12));
            out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (scalar & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (scalar >> 18));
            out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (scalar & 0x3F));
        }
    }

    // After the backslash and 'u'; m_at is on the first digit.
    bool readUnicodeEscape(std::string& out)
    {
        const int unit = readHex4(m_at);
        if (unit < 0)
            return false;
        m_at += 4;
        char32_t scalar = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && m_end - m_at >= 6 && m_at[0] == '\\' && m_at[1] == 'u') {
            const int low = readHex4(m_at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                scalar = 0x10000 + (char32_t(unit) - 0xD800) * 0x400 + (char32_t(low) - 0xDC00);
                m_at += 6;
            }
        }
        if (scalar >= 0xD800 && scalar <= 0xDFFF)
            scalar = 0xFFFD;
        appendScalar(scalar, out);
        return true;
    }

    bool readString(std::string& out)
    {
        ++m_at;
        bool nonAscii = false;
        for (;;) {
            const uint8_t* run = m_at;
            while (m_at < m_end && *m_at != '"' && *m_at != '\\' && *m_at >= 0x20) {
                nonAscii |= *m_at >= 0x80;
                ++m_at;
            }
            out.append(reinterpret_cast<const char*>(run), size_t(m_at - run));
            if (m_at >= m_end || *m_at < 0x20)
                return false;
            if (*m_at == '"') {
                ++m_at;
                if (nonAscii && !platform::Text::isValidUtf8(out))
                    out = platform::Text::repairUtf8(out);
                return true;
            }
            // A backslash.
            if (++m_at >= m_end)
                return false;
            const uint8_t escape = *m_at++;
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                out += static_cast<char>(escape);
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                if (!readUnicodeEscape(out))
                    return false;
                break;
            default:
                return false;
            }
        }
    }

    bool readDigits()
    {
        const uint8_t* start = m_at;
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        return m_at != start;
    }

    bool readNumber(JSON& out)
    {
        const uint8_t* start = m_at;
        if (m_at < m_end && *m_at == '-')
            ++m_at;
        if (!readDigits())
            return false;
        bool integral = true;
        bool negativeExponent = false;
        if (m_at < m_end && *m_at == '.') {
            ++m_at;
            integral = false;
            if (!readDigits())
                return false;
        }
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            integral = false;
            if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
                negativeExponent = *m_at++ == '-';
            if (!readDigits())
                return false;
        }
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(m_at);
        if (integral) {
            int64_t value = 0;
            const auto result = std::from_chars(first, last, value);
            if (result.ec == std::errc() && result.ptr == last) {
                out = JSON(value);
                return true;
            }
        }
        double value = 0;
        const auto result = std::from_chars(first, last, value);
        if (result.ec == std::errc::result_out_of_range) {
            // Beyond the double range: infinity (which writes as null), or zero below it.
            const bool negative = *first == '-';
            const bool tiny = negativeExponent || leadsWithZeroInteger(first, last);
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            out = JSON(negative ? -value : value);
            return true;
        }
        if (result.ec != std::errc() || result.ptr != last)
            return false;
        out = JSON(value);
        return true;
    }

    static bool leadsWithZeroInteger(const char* first, const char* last)
    {
        if (first < last && *first == '-')
            ++first;
        for (; first < last && *first >= '0' && *first <= '9'; ++first)
            if (*first != '0')
                return false;
        return true;
    }

    const uint8_t* m_at;
    const uint8_t* m_end;
    size_t m_depth = 0;
};

} // namespace

std::optional<JSON> JSON::parse(ByteView bytes)
{
    if (bytes.empty())
        return std::nullopt;
    return JSONParser(bytes).parseDocument();
}

} // namespace ostrel::ai
