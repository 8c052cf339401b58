#pragma once
// Claude Code's phone hooks, the process side: `ostrel --phone-prompt` is started by Claude
// Code for its PermissionRequest, Stop and UserPromptSubmit events, reads the event's JSON on
// standard input, hands it to the running application over the control socket and prints the
// answer Claude Code expects. Every failure prints nothing, which leaves the decision to Claude
// Code. `describe` words a permission question; the application side uses it.

#include "OstrelAI/Json/JSON.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::core {

namespace ClaudeHook {
    inline constexpr std::string_view switchName = "--phone-prompt";
    inline constexpr std::string_view permissionEnvelope = "phone-permission";
    inline constexpr std::string_view messagesEnvelope = "phone-messages";
    inline constexpr int hookTimeoutSeconds = 330;
    inline constexpr int finishMarginSeconds = 20;
    inline constexpr double messagesWaitSeconds = 10;
    inline constexpr int maxContinuations = 8;
    inline constexpr std::string_view notAllowed = "The person did not allow this.";

    // The whole hook for one event: the text to print, or none. `socketPath` none: the default
    // control socket.
    std::optional<std::string> answer(const std::string& input, const std::optional<std::string>& socketPath);
    // The PermissionRequest answer, compact JSON.
    std::string permissionOutput(bool allow, const std::optional<std::string>& message);

    struct Question {
        std::string title;
        std::string body;
        bool operator==(const Question&) const = default;
    };
    // The title and body of the permission question for a tool and its input (none: no input).
    Question describe(const std::string& tool, const ai::JSON* input);
} // namespace ClaudeHook

} // namespace ostrel::core
