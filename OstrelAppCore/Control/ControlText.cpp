#include "OstrelAppCore/Control/ControlText.h"

#include "OstrelPlatform/Unicode.h"

namespace ostrel::core {

namespace {

constexpr char32_t Esc = 0x1B;
constexpr char32_t Bel = 0x07;

// Where a string sequence (DCS, SOS, OSC, PM, APC) that starts at `i` ends: after its BEL or
// ESC "\"; npos when it is cut off.
size_t endOfString(const std::u32string& s, size_t i)
{
    for (size_t j = i + 2; j < s.size(); ++j) {
        if (s[j] == Bel)
            return j + 1;
        if (s[j] == Esc && j + 1 < s.size() && s[j + 1] == U'\\')
            return j + 2;
    }
    return std::u32string::npos;
}

} // namespace

std::string ControlText::plain(std::string_view text)
{
    const std::u32string s = platform::Unicode::scalars(text);
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const char32_t c = s[i];
        if (c == 0x08) {
            if (!out.empty() && out.back() != U'\n')
                out.pop_back();
            ++i;
        } else if (c == U'\r') {
            if (i + 1 < s.size() && s[i + 1] == U'\n') {
                ++i;
                continue;
            }
            const size_t lf = out.rfind(U'\n');
            out.resize(lf == std::u32string::npos ? 0 : lf + 1);
            ++i;
        } else if (c == Esc) {
            if (i + 1 >= s.size())
                break;
            const char32_t next = s[i + 1];
            if (next == U'[') {
                size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E))
                    ++j;
                if (j >= s.size())
                    break;
                i = j + 1;
            } else if (next == U'P' || next == U'X' || next == U']' || next == U'^' || next == U'_') {
                const size_t end = endOfString(s, i);
                if (end == std::u32string::npos)
                    break;
                i = end;
            } else if (next == U'#' || next == U'%' || next == U'(' || next == U')' || next == U'*' || next == U'+') {
                i += 3;
            } else {
                i += 2;
            }
        } else {
            if (c == U'\t' || c == U'\n' || c >= 0x20)
                out.push_back(c);
            ++i;
        }
    }
    return platform::Unicode::utf8(out);
}

} // namespace ostrel::core
