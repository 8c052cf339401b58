#include "OstrelPlatform/ShellQuote.h"

#include <algorithm>
#include <array>

namespace ostrel::platform {

ShellRules ShellQuote::rulesOf(std::string_view shell)
{
    if (const size_t slash = shell.rfind('/'); slash != std::string_view::npos)
        shell.remove_prefix(slash + 1);
    if (shell.starts_with('-'))
        shell.remove_prefix(1);   // a login shell's argument zero
    constexpr std::array<std::string_view, 15> known{"sh",   "bash", "rbash", "dash", "zsh",  "ksh",  "ksh93", "mksh",
                                                     "lksh", "oksh", "pdksh", "ash",  "yash", "posh", "fish"};
    return std::find(known.begin(), known.end(), shell) != known.end() ? ShellRules::posixOrFish
                                                                       : ShellRules::unknown;
}

std::string ShellQuote::word(std::string_view word)
{
    std::string out = "'";
    out.reserve(word.size() + 2);
    for (const char c : word) {
        if (c == '\'' || c == '\\') {
            out += "'\\";
            out += c;
            out += '\'';
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::optional<std::string> ShellQuote::word(std::string_view text, ShellRules rules)
{
    if (rules == ShellRules::unknown && text.find_first_of("'\\") != std::string_view::npos)
        return std::nullopt;
    return word(text);
}

bool ShellQuote::hasControls(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

} // namespace ostrel::platform
