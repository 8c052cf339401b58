// Operating-system commands: the window title, the shell's working directory and the
// shell-integration marks of prompts and finished commands.

#include "OstrelTerminal/EmulatorDispatch.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Utf8.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::terminal {

namespace {

// A title is shown to the person, so what would make it read as something else (controls,
// direction marks, invisible characters: the rule of every shown name) is left out.
std::string titleText(std::u32string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!platform::Text::hiddenAt(text, i))
            platform::Utf8::append(out, text[i]);
    return out;
}

// Percent-decoding, or nothing when an escape is malformed or the bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = platform::Text::hexDigitValue(text[i + 1]), low = platform::Text::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    if (!platform::Text::isValidUtf8(out))
        return std::nullopt;
    return out;
}

// A folder named with controls (a line break, an escape) is no folder a shell reports: such a
// path was planted by output, and would reach listings, follow mode and the audit.
bool hasControls(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        // C1 controls as UTF-8: C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// The fields of an OSC 133 mark after its letter, and whether one is "k=<token>".
bool carriesToken(std::string_view text, std::string_view token)
{
    if (token.empty())
        return false;
    size_t at = text.find(';');
    while (at != std::string_view::npos) {
        const size_t next = text.find(';', at + 1);
        const std::string_view field = text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        if (field.size() == token.size() + 2 && field.starts_with("k=") && field.substr(2) == token)
            return true;
        at = next;
    }
    return false;
}

std::optional<int64_t> decimal(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

void TerminalEmulator::Dispatch::endOsc(Emulator& e)
{
    using Handler = void (*)(Emulator&, const std::string& text, std::u32string_view raw);
    struct Command {
        std::string_view number;
        Handler run;
    };
    static const Command Commands[] = {
        {"0", [](Emulator& em, const std::string&, std::u32string_view raw) {
             em.m_title = titleText(raw);
             if (em.titleChanged) em.titleChanged(em.m_title);
         }},
        {"2", [](Emulator& em, const std::string&, std::u32string_view raw) {
             em.m_title = titleText(raw);
             if (em.titleChanged) em.titleChanged(em.m_title);
         }},
        {"7", [](Emulator& em, const std::string& text, std::u32string_view) {
             constexpr std::string_view Scheme = "file://";
             if (text.compare(0, Scheme.size(), Scheme) != 0)
                 return;
             size_t slash = text.find('/', Scheme.size());
             if (slash == std::string::npos)
                 return;
             std::string path = text.substr(slash);
             path = percentDecoded(path).value_or(path);
             if (hasControls(path))
                 return;
             if (em.m_oscFromHook)
                 em.m_hookWorkingDirectory = path;
             em.m_workingDirectory = std::move(path);
             if (em.workingDirectoryChanged) em.workingDirectoryChanged(*em.m_workingDirectory);
         }},
        {"133", [](Emulator& em, const std::string& text, std::u32string_view) {
             if (!carriesToken(text, em.m_markToken))
                 return;
             if (text.starts_with("A")) {
                 em.m_atMarkedPrompt = true;
                 em.m_askedAtPrompt = false;
                 if (em.promptStarted) em.promptStarted();
             } else if (text.starts_with("D")) {
                 std::optional<int64_t> code;
                 size_t first = text.find(';');
                 if (first != std::string::npos) {
                     size_t second = text.find(';', first + 1);
                     code = decimal(std::string_view(text).substr(first + 1, second - first - 1));
                 }
                 em.m_afterHookMark = true;
                 em.m_atMarkedPrompt = false;
                 if (em.commandFinished) em.commandFinished(code);
             }
         }},
    };

    e.m_state = State::ground;
    e.m_oscFromHook = std::exchange(e.m_afterHookMark, false);
    std::u32string osc = std::move(e.m_osc);
    e.m_osc.clear();
    size_t semicolon = osc.find(U';');
    if (semicolon == std::u32string::npos || semicolon == 0)
        return;
    std::string number;
    for (size_t i = 0; i < semicolon; ++i)
        platform::Utf8::append(number, osc[i]);
    for (const Command& command : Commands) {
        if (command.number != number)
            continue;
        std::u32string_view raw = std::u32string_view(osc).substr(semicolon + 1);
        std::string text;
        for (char32_t c : raw)
            platform::Utf8::append(text, c);
        command.run(e, text, raw);
        return;
    }
}

} // namespace ostrel::terminal
