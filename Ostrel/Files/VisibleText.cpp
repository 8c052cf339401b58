#include "Ostrel/Files/VisibleText.h"

#include "OstrelPlatform/Unicode.h"

#include <fmt/format.h>

namespace ostrel::app {

namespace {

bool reorders(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string VisibleText::of(std::string_view text)
{
    bool plain = true;
    for (const unsigned char c : text)
        if (c < 0x20 || c >= 0x7F) {
            plain = false;
            break;
        }
    if (plain)
        return std::string(text);
    std::u32string out;
    for (const char32_t c : platform::Unicode::scalars(text)) {
        if (c < 0x20)
            out += char32_t(0x2400 + c);
        else if (c == 0x7F)
            out += char32_t(0x2421);
        else if ((c >= 0x80 && c <= 0x9F) || reorders(c))
            for (const char ch : fmt::format("<U+{:04X}>", uint32_t(c)))
                out += char32_t(ch);
        else
            out += c;
    }
    return platform::Unicode::utf8(out);
}

} // namespace ostrel::app
