#pragma once
// Words for a command line that a shell reads: typed into a terminal tab, or run over an SSH
// exec channel by the server's login shell. Which shell reads it is often not known for sure (a
// person starts fish from bash; a server's login shell is the server's choice), so one form
// serves the POSIX shells and fish alike: single quotes, with each quote or backslash written
// outside them behind a backslash. Inside fish's single quotes a backslash escapes the next
// quote; inside POSIX ones it does not; outside them both read "\'" and "\\" the same way.
// Shells of other rules (csh, nu, PowerShell, xonsh, ...) get a word only when it holds neither.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

enum class ShellRules : uint8_t { posixOrFish, unknown };

namespace ShellQuote {
    // The rules of a shell named by its program ("bash", "/usr/bin/fish", "-zsh"); unknown for
    // an empty name or any shell outside the POSIX family and fish.
    ShellRules rulesOf(std::string_view shell);
    // One word that the POSIX shells and fish read back as `word`, whatever it holds.
    std::string word(std::string_view word);
    // One word for a shell of these rules; nothing when such a shell could read it otherwise
    // (a quote or a backslash, for rules that are unknown).
    std::optional<std::string> word(std::string_view word, ShellRules rules);
    // C0 controls, DEL and C1 controls (two bytes in UTF-8). Typed into a terminal each acts as
    // a key of the shell's line editor, inside quotes or not, so such text is never typed.
    bool hasControls(std::string_view text);
} // namespace ShellQuote

} // namespace ostrel::platform
