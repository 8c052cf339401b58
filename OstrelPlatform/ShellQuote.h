#pragma once
// Command lines that a shell reads: typed into a terminal tab, or run over an SSH exec channel
// by the server's login shell. A `ShellLine` is the only thing those roads take, and only this
// file makes one: from Ostrel's own text (a string literal) and words quoted for the rules of
// the shell that will read them. So a name from outside cannot reach a shell unquoted, nor
// quoted for a shell that reads the quotes otherwise.
//
// The POSIX shells and fish share one form: single quotes, with each quote, backslash or "!"
// written outside them behind a backslash (inside fish's single quotes a backslash escapes the
// next quote; inside POSIX ones it does not; outside them every one of these shells reads "\'",
// "\\" and "\!" alike). The csh family reads that form the same way, history's "!" included,
// but ends a command at a line break even inside quotes, so for csh such a word is refused.
// PowerShell takes five characters as a single quote and doubles each inside single quotes.
// A shell of unknown rules gets a word only when it holds nothing that any of these shells, or
// Windows' command interpreter, reads as more than a letter.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::platform {

enum class ShellRules : uint8_t { posix, fish, csh, powerShell, unknown };

class ShellCode;
class ShellLine;

namespace ShellQuote {
    // The rules of a shell named by its program ("bash", "/usr/bin/fish", "-zsh", "pwsh");
    // unknown for an empty name or any shell outside the families above.
    ShellRules rulesOf(std::string_view shell);
    // One word that the POSIX shells, fish and (without a line break) the csh family read
    // back as `word`, whatever it holds.
    std::string word(std::string_view word);
    // One word for a shell of these rules; nothing when such a shell could read it otherwise.
    std::optional<std::string> word(std::string_view word, ShellRules rules);
    // C0 controls, DEL and C1 controls (two bytes in UTF-8). Typed into a terminal each acts as
    // a key of the shell's line editor, inside quotes or not, so such text is never typed.
    bool hasControls(std::string_view text);

    // A line of Ostrel's own text with each "{}" replaced by one of `words`, quoted for
    // `rules`, and each "{~}" by a path whose leading "~" or "~login" is left for the shell to
    // expand and whose rest is quoted. Nothing when a word cannot be carried for those rules.
    std::optional<ShellLine> line(ShellRules rules, const ShellCode& code,
                                  std::initializer_list<std::string_view> words);
    // A line written for /bin/sh, as the login shell of `rules` runs it: itself for a POSIX
    // login shell, else handed to sh as one word quoted for that login shell (fish, csh and
    // PowerShell do not read sh's pipes, redirections and substitutions alike). Nothing when
    // the line cannot be carried as one word for those rules.
    std::optional<ShellLine> forSh(ShellRules loginShell, const ShellLine& shLine);
    // A line of sh's syntax with its words as the login shell of `rules` runs it: for a POSIX
    // login shell the line with its words quoted; for fish, csh and PowerShell that line
    // handed to sh as above; for unknown rules the line with words that every family reads
    // alike. Nothing when a word cannot be carried.
    std::optional<ShellLine> shCommand(ShellRules loginShell, const ShellCode& code,
                                       std::initializer_list<std::string_view> words);
} // namespace ShellQuote

// Text of Ostrel's own for a command line: only a string literal converts, so no name from
// outside can pass for it. "{}" and "{~}" mark where ShellQuote::line puts quoted words.
class ShellCode {
public:
    template <size_t N>
    consteval ShellCode(const char (&text)[N]) : m_text(text, N - 1)
    {
        for (size_t at = 0; at < N - 1; ++at)
            if (text[at] == '\0')
                throw std::logic_error("a shell line's code holds no NUL");
    }
    constexpr std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
};

// A whole command line for a shell. Made from a literal (Ostrel's own, with no word from
// outside), by ShellQuote from quoted words, or joined from two lines; `verbatim` takes a line
// whose running is the very purpose (a command the person or an allowed AI tool wrote, a
// completion spec's own command) and is allowed only where a source check lists it.
class ShellLine {
public:
    template <size_t N> consteval ShellLine(const char (&text)[N]) : m_literal(ShellCode(text).text()) {}
    ShellLine(const ShellCode& code) : m_literal(code.text()) {}

    static ShellLine verbatim(std::string text) { return ShellLine(std::move(text), 0); }

    std::string_view text() const { return m_built ? std::string_view(*m_built) : m_literal; }
    std::string str() const { return std::string(text()); }
    bool operator==(const ShellLine& other) const { return text() == other.text(); }

    ShellLine operator+(const ShellLine& after) const
    {
        std::string joined = str();
        joined += after.text();
        return ShellLine(std::move(joined), 0);
    }

private:
    friend std::optional<ShellLine> ShellQuote::line(ShellRules, const ShellCode&,
                                                     std::initializer_list<std::string_view>);
    friend std::optional<ShellLine> ShellQuote::forSh(ShellRules, const ShellLine&);
    ShellLine(std::string text, int) : m_built(std::make_shared<const std::string>(std::move(text))) {}

    // A literal is kept as it is; a built line on the heap (a constant cannot hold a string).
    std::string_view m_literal;
    std::shared_ptr<const std::string> m_built;
};

} // namespace ostrel::platform
