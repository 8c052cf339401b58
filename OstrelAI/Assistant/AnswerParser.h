#pragma once
// Cuts a finished answer into what the chat panel shows: prose, command blocks with the place
// they run ("remote" or "local"), and built-in action blocks. Also joins a multi-line command
// into one line for a prompt, and tells a PowerShell from other shells. Pure functions; nothing
// fails: a malformed block still comes out, as prose or as a command for the default target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

enum class BlockKind { Prose, Command, Action };

struct AssistantAction {
    std::string name;                   // one of AssistantPrompt::actionNames(), lower case
    std::optional<std::string> remote;
    std::optional<std::string> local;
    std::optional<std::string> pattern;
    bool operator==(const AssistantAction&) const = default;
};

struct AnswerBlock {
    BlockKind kind = BlockKind::Prose;
    std::string text;
    std::optional<std::string> target;          // command blocks only
    std::optional<AssistantAction> action;      // action blocks only
    bool operator==(const AnswerBlock&) const = default;
};

namespace AnswerParser {
    std::vector<AnswerBlock> parse(std::string_view text, std::string_view defaultTarget);
    // One line: lines ending in an odd number of backslashes continue on the next (joined with
    // one space in the backslash's place); the rest are joined with " && ", or "; " for a local
    // PowerShell.
    std::string joinLines(std::string_view text, std::string_view target, std::string_view localShell);
    bool isPowerShell(std::string_view shell);
    std::optional<AssistantAction> tryAction(std::string_view text);
} // namespace AnswerParser

} // namespace ostrel::ai
