#pragma once
// What the in-app assistant is told about the person's situation (the connected saved client,
// this computer and its shell, recent terminal output), and the system prompt made from it: a
// fixed text in four titled sections whose middle lines follow the context. The prompt asks for
// commands in fenced blocks tagged remote and local and for built-in actions in ostrel-action
// blocks, which AnswerParser reads back. Pure values and functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::ai {

struct AssistantContext {
    std::optional<std::string> clientName;
    std::optional<std::string> protocolName;
    std::optional<std::string> host;
    std::optional<int64_t> port;
    std::optional<std::string> username;
    std::string localOs;
    std::string localShell;
    std::optional<std::string> screen;     // secrets already removed by the caller

    // A client is connected (its name may be empty) over "ssh" or "telnet", exactly.
    bool hasRemote() const;
    // user@host, or the host alone; absent without a host.
    std::optional<std::string> userHost() const;
    bool localIsPowerShell() const;

    // This computer's system: the distribution's name and the kernel release.
    static std::string defaultOs();
    // The file name of the login shell: $SHELL, else the user database; "sh" when neither says.
    static std::string defaultShell();
    // No client connected, this computer's system and shell, and the given screen.
    static AssistantContext none(std::optional<std::string> screen = std::nullopt);

    bool operator==(const AssistantContext&) const = default;
};

namespace AssistantPrompt {
    // The built-in actions the prompt offers, in its order; the parser accepts only these.
    const std::vector<std::string>& actionNames();
    std::string build(const AssistantContext& context);
} // namespace AssistantPrompt

} // namespace ostrel::ai
