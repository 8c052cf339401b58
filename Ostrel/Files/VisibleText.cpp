#include "Ostrel/Files/VisibleText.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <fmt/format.h>

namespace ostrel::app {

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
    const std::u32string scalars = platform::Unicode::scalars(text);
    for (size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (c < 0x20)
            out += char32_t(0x2400 + c);
        else if (c == 0x7F)
            out += char32_t(0x2421);
        else if (platform::Text::hiddenAt(scalars, i))
            for (const char ch : fmt::format("<U+{:04X}>", uint32_t(c)))
                out += char32_t(ch);
        else
            out += c;
    }
    return platform::Unicode::utf8(out);
}

std::string VisibleText::quoted(std::string_view name, size_t longest)
{
    std::string shown = of(name);
    if (longest > 0 && platform::Text::graphemeCount(shown) > longest)
        shown = platform::Text::prefixGraphemes(shown, longest - 1) + "\u2026";
    return "\"" + shown + "\"";
}

} // namespace ostrel::app
