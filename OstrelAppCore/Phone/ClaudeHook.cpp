#include "OstrelAppCore/Phone/ClaudeHook.h"

#include "OstrelAI/Redactor.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

namespace {

using ai::JSON;
using ai::JSONObject;

constexpr size_t InputCut = 600;
constexpr size_t BodyCut = 1500;
const char* const Ellipsis = "\u2026";

const std::string* textOf(const JSONObject& object, std::string_view key)
{
    const JSON* value = object.find(key);
    return value ? value->stringPointer() : nullptr;
}

std::string cut(const std::string& text, size_t limit)
{
    if (platform::Text::graphemeCount(text) <= limit)
        return text;
    return platform::Text::prefixGraphemes(text, limit) + Ellipsis;
}

std::string title(const std::string& tool)
{
    if (tool == "Bash" || tool == "PowerShell")
        return "Let Claude Code run a command?";
    if (tool == "Write" || tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit")
        return "Let Claude Code change a file?";
    if (tool == "WebFetch")
        return "Let Claude Code open a web page?";
    if (tool == "WebSearch")
        return "Let Claude Code search the web?";
    if (tool.rfind("mcp__", 0) == 0) {
        std::string name = tool.substr(5);
        for (size_t at = name.find("__"); at != std::string::npos; at = name.find("__", at + 2))
            name.replace(at, 2, ": ");
        return "Let Claude Code use " + name + "?";
    }
    return "Let Claude Code use " + tool + "?";
}

} // namespace

std::string ClaudeHook::permissionOutput(bool allow, const std::optional<std::string>& message)
{
    JSONObject decision;
    if (allow) {
        decision.set("behavior", JSON("allow"));
    } else {
        const bool blank = !message || message->find_first_not_of(" \t") == std::string::npos;
        decision.set("behavior", JSON("deny"));
        decision.set("message", JSON(blank ? std::string(notAllowed) : *message));
        decision.set("interrupt", JSON(false));
    }
    return JSON{{"hookSpecificOutput", JSON{{"hookEventName", "PermissionRequest"}, {"decision", JSON(std::move(decision))}}}}
        .text();
}

std::optional<std::string> ClaudeHook::answer(const std::string& input, const std::optional<std::string>& socketPath)
{
    const auto parsed = JSON::parse(std::string_view(input));
    const JSONObject* hook = parsed ? parsed->objectValue() : nullptr;
    if (!hook)
        return std::nullopt;
    const std::string* event = textOf(*hook, "hook_event_name");
    if (!event)
        return std::nullopt;

    if (*event == "PermissionRequest") {
        JSONObject args;
        const std::string* tool = textOf(*hook, "tool_name");
        args.set("tool_name", JSON(tool ? *tool : std::string()));
        const JSON* toolInput = hook->find("tool_input");
        args.set("tool_input", toolInput ? *toolInput : JSON());
        if (const std::string* cwd = textOf(*hook, "cwd"))
            args.set("cwd", JSON(*cwd));
        if (const std::string* session = textOf(*hook, "session_id"))
            args.set("session_id", JSON(*session));
        const auto reply = ControlBridge::askEnvelope(permissionEnvelope, args, hookTimeoutSeconds - finishMarginSeconds,
                                                      socketPath);
        if (!reply || !reply->ok || reply->text.empty())
            return std::nullopt;
        const auto decision = JSON::parse(std::string_view(reply->text));
        const JSONObject* answer = decision ? decision->objectValue() : nullptr;
        const std::string* choice = answer ? textOf(*answer, "decision") : nullptr;
        if (!choice)
            return std::nullopt;
        if (*choice == "allow")
            return permissionOutput(true, std::nullopt);
        if (*choice == "deny") {
            const std::string* message = textOf(*answer, "message");
            return permissionOutput(false, message ? std::optional<std::string>(*message) : std::nullopt);
        }
        return std::nullopt;
    }

    if (*event == "Stop" || *event == "UserPromptSubmit") {
        JSONObject args;
        args.set("event", JSON(*event));
        if (const std::string* session = textOf(*hook, "session_id"))
            args.set("session_id", JSON(*session));
        const auto reply = ControlBridge::askEnvelope(messagesEnvelope, args, messagesWaitSeconds, socketPath);
        if (!reply || !reply->ok || platform::Text::trimWhitespaceAndNewlines(reply->text).empty())
            return std::nullopt;
        if (*event == "Stop")
            return JSON{{"decision", "block"}, {"reason", reply->text}}.text();
        return JSON{{"hookSpecificOutput", JSON{{"hookEventName", "UserPromptSubmit"}, {"additionalContext", reply->text}}}}
            .text();
    }
    return std::nullopt;
}

ClaudeHook::Question ClaudeHook::describe(const std::string& tool, const JSON* input)
{
    std::optional<std::string> body;
    if (input) {
        const JSONObject* members = input->objectValue();
        if (members)
            for (const char* key : {"command", "file_path", "notebook_path", "url", "query"})
                if (const std::string* value = textOf(*members, key)) {
                    body = *value;
                    break;
                }
        if (!body && !input->isNull())
            body = cut(input->text(), InputCut);
        const std::string* description = members ? textOf(*members, "description") : nullptr;
        if (description && !description->empty())
            body = body ? *description + "\n\n" + *body : *description;
    }
    return {ai::Redactor::redact(title(tool)), cut(ai::Redactor::redact(body.value_or("")), BodyCut)};
}

} // namespace ostrel::core
