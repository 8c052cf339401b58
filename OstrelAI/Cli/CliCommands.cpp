#include "OstrelAI/Cli/CliCommands.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cctype>

namespace ostrel::ai {

namespace {

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

[[noreturn]] void reportFailure(const std::string& message, const std::string& displayName)
{
    if (cliSaysSignedOut(message))
        throw AiError(displayName + " isn't signed in. Sign in on the Models page, then try again.", AiErrorKind::Auth);
    throw AiError(displayName + " failed: " + message, AiErrorKind::Unavailable);
}

// TOML text for a value given to codex's "-c key=value".
std::string tomlString(std::string_view text)
{
    return JSON::quote(text);
}

// claude: -p with one JSON result ("result", "is_error", "usage").
std::vector<std::string> claudeRun(const CliRunRequest& request)
{
    std::vector<std::string> args{"-p", "--output-format", "json", "--no-session-persistence"};
    if (!request.model.empty())
        args.insert(args.end(), {"--model", request.model});
    if (!request.tools)
        args.insert(args.end(), {"--tools", ""});
    if (request.mcp) {
        JSONObject env;
        for (const auto& [name, value] : request.mcp->environment)
            env.set(name, JSON(value));
        JSON::Array margs;
        for (const auto& arg : request.mcp->args)
            margs.push_back(JSON(arg));
        const JSON config{{"mcpServers", JSON{{"ostrel", JSON{{"command", request.mcp->command},
                                                                {"args", JSON(std::move(margs))},
                                                                {"env", JSON(std::move(env))}}}}}};
        args.insert(args.end(), {"--mcp-config", config.text(), "--strict-mcp-config"});
    }
    return args;
}

std::optional<bool> claudeSignedIn(std::string_view output)
{
    const auto value = JSON::parse(output);
    if (!value || !value->isObject())
        return std::nullopt;
    const JSON* loggedIn = value->objectValue()->find("loggedIn");
    if (!loggedIn || loggedIn->kind() != JSON::Kind::Bool)
        return std::nullopt;
    return loggedIn->isTrue();
}

CliAnswer claudeAnswer(std::string_view output)
{
    const auto value = JSON::parse(output);
    if (!value || !value->isObject())
        throw CliUnreadable("Claude Code gave an answer Ostrel couldn't read.");
    const std::string text = (*value)["result"].str().value_or("");
    if ((*value)["is_error"].isTrue())
        reportFailure(text.empty() ? std::string("it reported an error") : text, "Claude Code");
    CliAnswer answer;
    answer.text = text;
    answer.usage.tokensIn = (*value)["usage"]["input_tokens"].longValue();
    answer.usage.tokensOut = (*value)["usage"]["output_tokens"].longValue();
    return answer;
}

// codex: exec --json prints one event a line; the reply is the last agent message.
std::vector<std::string> codexRun(const CliRunRequest& request)
{
    std::vector<std::string> args{"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "read-only"};
    if (!request.model.empty())
        args.insert(args.end(), {"--model", request.model});
    if (request.mcp) {
        std::string list = "[";
        for (const auto& arg : request.mcp->args)
            list += (list.size() > 1 ? "," : "") + tomlString(arg);
        list += "]";
        args.insert(args.end(), {"-c", "mcp_servers.ostrel.command=" + tomlString(request.mcp->command), "-c",
                                 "mcp_servers.ostrel.args=" + list});
        for (const auto& [name, value] : request.mcp->environment)
            args.insert(args.end(), {"-c", "mcp_servers.ostrel.env." + name + "=" + tomlString(value)});
    }
    args.push_back("-");    // the prompt on standard input
    return args;
}

std::optional<bool> codexSignedIn(std::string_view output)
{
    const std::string text = platform::Text::asciiLowercased(output);
    if (text.find("not logged in") != std::string::npos)
        return false;
    if (text.find("logged in") != std::string::npos)
        return true;
    return std::nullopt;
}

CliAnswer codexAnswer(std::string_view output)
{
    CliAnswer answer;
    bool replied = false;
    for (const auto line : lines(output)) {
        const auto event = JSON::parse(line);
        if (!event || !event->isObject())
            continue;
        const std::string type = (*event)["type"].str().value_or("");
        if (type == "item.completed" && (*event)["item"]["type"].str() == "agent_message") {
            answer.text = (*event)["item"]["text"].str().value_or("");
            replied = true;
        } else if (type == "turn.completed") {
            answer.usage.tokensIn += (*event)["usage"]["input_tokens"].longValue();
            answer.usage.tokensOut += (*event)["usage"]["output_tokens"].longValue();
        } else if (type == "turn.failed" || type == "error") {
            const auto message = (*event)["error"]["message"].str().value_or((*event)["message"].str().value_or("it reported an error"));
            reportFailure(message, "Codex");
        }
    }
    if (!replied)
        throw CliUnreadable("Codex gave an answer Ostrel couldn't read.");
    return answer;
}

const CliCommands Rows[] = {
    {"claude", "Claude Code", {"auth", "status", "--json"}, {"auth", "login", "--claudeai"}, {"auth", "logout"},
     claudeRun, claudeSignedIn, claudeAnswer},
    {"codex", "Codex", {"login", "status"}, {"login", "--device-auth"}, {"logout"}, codexRun, codexSignedIn, codexAnswer},
};

} // namespace

const CliCommands* CliCommands::find(std::string_view program)
{
    for (const auto& row : Rows) {
        if (row.program == program)
            return &row;
    }
    return nullptr;
}

std::string cliPrompt(const std::vector<ChatMessage>& messages)
{
    // A lone question goes as it is; a conversation is written out turn by turn.
    if (messages.size() == 1 && messages[0].role == ChatRole::User)
        return messages[0].content;
    std::string prompt;
    for (const auto& message : messages) {
        if (message.content.empty())
            continue;
        const char* who = message.role == ChatRole::System ? "Instructions"
            : message.role == ChatRole::Assistant         ? "Assistant"
            : message.role == ChatRole::Tool              ? "Tool result"
                                                          : "User";
        prompt += std::string(prompt.empty() ? "" : "\n\n") + who + ":\n" + message.content;
    }
    return prompt;
}

bool cliSaysSignedOut(std::string_view text)
{
    const std::string words = platform::Text::asciiLowercased(text);
    for (const char* sign : {"not logged in", "please run /login", "log in", "login required", "not signed in",
                             "unauthorized", "invalid api key", "authentication"}) {
        if (words.find(sign) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace ostrel::ai
