#pragma once
// The parameters of a control sequence, read while its bytes arrive: pieces cut at ";" and
// ":", each a decimal number, 0 when empty, not a number or too large for 64 bits. A piece
// after a ":" is a sub-parameter of the one before it (SGR 4:3, 38:2::r:g:b).

#include <algorithm>
#include <array>
#include <cstdint>

namespace ostrel::terminal {

class CsiParams {
public:
    // The program controls these counts, so they are capped; a sequence past either cap is
    // ignored whole rather than acted on with a truncated list.
    static constexpr size_t MaxParams = 32;
    static constexpr size_t MaxChars = 256;

    void clear()
    {
        m_count = 0;
        m_chars = 0;
        m_value = 0;
        m_invalid = false;
        m_overflow = false;
        m_pieceIsSub = false;
        m_subs = 0;
    }

    // A parameter character: "0"-"9", ":", ";" or a prefix character after the first one.
    void append(char32_t c)
    {
        if (++m_chars > MaxChars) {
            m_overflow = true;
            return;
        }
        if (c - '0' < 10) {
            int digit = static_cast<int>(c - '0');
            if (m_value > (INT64_MAX - digit) / 10)
                m_invalid = true;
            else
                m_value = m_value * 10 + digit;
        } else if (c == ';' || c == ':') {
            finishPiece();
            m_pieceIsSub = c == ':';
        } else {
            m_invalid = true;
        }
    }

    // The parameter characters ("0"-"9", ":" and ";") from `p` on, taken as append would take
    // each; where the first other character is. The number being read stays in a register,
    // checked for overflow only once it could overflow.
    const unsigned char* read(const unsigned char* p, const unsigned char* end)
    {
        constexpr int64_t Safe = (INT64_MAX - 9) / 10;  // ten times this plus a digit fits
        const unsigned char* const start = p;
        const size_t room = m_chars < MaxChars ? MaxChars - m_chars : 0;
        const unsigned char* const stop = static_cast<size_t>(end - p) > room ? p + room : end;
        int64_t value = m_value;
        bool invalid = m_invalid;
        for (; p < stop; ++p) {
            const unsigned offset = static_cast<unsigned>(*p) - '0';
            if (offset < 10) {
                const int digit = static_cast<int>(offset);
                if (value <= Safe || value <= (INT64_MAX - digit) / 10)
                    value = value * 10 + digit;
                else
                    invalid = true;
                continue;
            }
            if (offset > ';' - '0')
                break;
            m_value = value;
            m_invalid = invalid;
            finishPiece();
            value = 0;
            invalid = false;
            m_pieceIsSub = *p == ':';
        }
        m_value = value;
        m_invalid = invalid;
        m_chars += static_cast<size_t>(p - start);
        // Past the cap, characters only count.
        for (; p < end && *p >= '0' && *p <= ';'; ++p) {
            ++m_chars;
            m_overflow = true;
        }
        return p;
    }

    // Called once when the sequence's final character arrives.
    void finish()
    {
        if (m_chars > 0 && !m_overflow)
            finishPiece();
    }

    bool empty() const { return m_chars == 0; }
    bool overflowed() const { return m_overflow; }
    bool isSub(size_t i) const { return i < m_count && (m_subs >> i & 1) != 0; }
    size_t size() const { return m_count; }
    int64_t operator[](size_t i) const { return m_values[i]; }
    int64_t at(size_t i) const { return i < m_count ? m_values[i] : 0; }
    // The count rule: the first parameter when 2 or more, else 1.
    int64_t count() const { return std::max<int64_t>(at(0), 1); }
    // The minus-one rule: a parameter's value minus 1 when 2 or more, else 0.
    int64_t minusOne(size_t i) const { return std::max<int64_t>(at(i), 1) - 1; }

private:
    void finishPiece()
    {
        if (m_count == MaxParams) {
            m_overflow = true;
            return;
        }
        if (m_pieceIsSub)
            m_subs |= uint32_t{1} << m_count;
        m_values[m_count++] = m_invalid ? 0 : m_value;
        m_value = 0;
        m_invalid = false;
    }

    std::array<int64_t, MaxParams> m_values{};
    size_t m_count = 0;
    size_t m_chars = 0;
    int64_t m_value = 0;
    bool m_invalid = false;
    bool m_overflow = false;
    bool m_pieceIsSub = false;
    uint32_t m_subs = 0;  // bit i: parameter i came after a ":"
};

} // namespace ostrel::terminal
