#pragma once
// What each plan program is told to do and how its answers read: the arguments of its status
// check, sign-in, sign-out and a non-interactive run, and the readers of their output. One row
// per program; the prompt always goes on standard input, never on the command line, where every
// local user could read it.

#include "OstrelAI/Assistant/AssistantRecords.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

// A program's output that is not in the form its row reads.
class CliUnreadable : public AiError {
public:
    explicit CliUnreadable(std::string message) : AiError(std::move(message), AiErrorKind::Unavailable) {}
};

struct McpServerCommand {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    bool operator==(const McpServerCommand&) const = default;
};

struct CliRunRequest {
    std::string model;
    bool tools = true;
    std::optional<McpServerCommand> mcp;
};

struct CliCommands {
    std::string program;
    std::string displayName;
    std::vector<std::string> status;
    std::vector<std::string> login;
    std::vector<std::string> logout;
    std::vector<std::string> (*runArguments)(const CliRunRequest& request);
    // Signed in, from the status check's output; none when the output says neither.
    std::optional<bool> (*signedIn)(std::string_view output);
    // The answer from a run's standard output; throws AiError when the program reports one.
    CliAnswer (*answer)(std::string_view output);

    // The row of that program; none for a program without one.
    static const CliCommands* find(std::string_view program);
};

// The conversation as one prompt for a program that takes a single text.
std::string cliPrompt(const std::vector<ChatMessage>& messages);

// Whether a program's words say it is not signed in.
bool cliSaysSignedOut(std::string_view text);

} // namespace ostrel::ai
