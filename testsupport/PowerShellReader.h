#pragma once
// A reader of PowerShell command lines, written from the language's grammar, for tests that
// check what Ostrel types or runs there: PowerShell cannot be installed on the test machines.
// It knows what decides where a word ends and what it holds: whitespace, the statement
// separators and pipeline operators (";", a line break, "|", "&&", "||", "&"), comments, the
// backtick escape, single-quoted strings (opened and closed by any of U+0027 and U+2018-U+201B,
// a doubled one standing for one quote), double-quoted strings (any of U+0022 and
// U+201C-U+201E, with the backtick escape and "$" expansions), and what runs code or starts
// something other than a plain argument: "$" expansions, "(", "{", "@", ",", redirections.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testsupport {

struct PowerShellReading {
    // Each statement's words, their quotes and escapes removed; a pipeline or a "&&" starts
    // another statement.
    std::vector<std::vector<std::string>> statements;
    // Something would run or be substituted: a variable, a subexpression, a script block, an
    // array, a splat or a redirection outside single quotes.
    bool expands = false;
    // A string or an escape was left open at the end of the line.
    bool open = false;

    // The line is exactly one command of these words, with nothing run or substituted.
    bool isOnly(const std::vector<std::string>& words) const
    {
        return !expands && !open && statements.size() == 1 && statements.front() == words;
    }
};

PowerShellReading readPowerShell(std::string_view line);

} // namespace ostrel::testsupport
