#include "OstrelAI/Assistant/AssistantContext.h"

#include "OstrelAI/Assistant/AnswerParser.h"

#include "OstrelPlatform/Text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace ostrel::ai {

namespace {

// PRETTY_NAME of os-release, unquoted; empty when no file says.
std::string distributionName()
{
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("PRETTY_NAME="))
                continue;
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (!value.empty())
                return value;
        }
    }
    return {};
}

std::string portText(int64_t port)
{
    return std::to_string(port);
}

void appendClient(std::string& out, const AssistantContext& context)
{
    const std::string& protocol = context.protocolName.value_or("");
    out += "- Connected client: \"" + *context.clientName + "\" (" + protocol + ").\n";
    std::vector<std::string> unknown;
    if (context.protocolName == "ssh" || context.protocolName == "telnet") {
        if (context.host && !context.host->empty())
            out += "  Host: " + *context.host + "\n";
        else
            unknown.push_back("host");
        if (context.port)
            out += "  Port: " + portText(*context.port) + "\n";
        if (context.username && !context.username->empty())
            out += "  User: " + *context.username + "\n";
        else
            unknown.push_back("user name");
        if (const auto address = context.userHost(); address && !address->empty()) {
            std::string note;
            if (context.port && *context.port != 22) {
                const std::string p = portText(*context.port);
                note = " (port " + p + ", so add -p " + p + " for ssh or -P " + p + " for scp)";
            }
            out += "  So the address for ssh/scp/rsync commands is exactly: " + *address + note + "\n";
        }
    } else if (context.protocolName == "local") {
        out += "  This client is a shell on this computer, so \"remote\" and \"local\" are the same place.\n";
    }
    out += "- Use these real values in every command. Never write placeholders like <host>, <mac-address> or user@host "
           "for a value listed above.\n";
    if (!unknown.empty()) {
        std::string list;
        for (const auto& item : unknown)
            list += (list.empty() ? "" : ", ") + item;
        out += "- Not known to you: " + list + ". Use a placeholder only for those, and say which is missing.\n";
    }
}

} // namespace

bool AssistantContext::hasRemote() const
{
    return clientName.has_value() && (protocolName == "ssh" || protocolName == "telnet");
}

std::optional<std::string> AssistantContext::userHost() const
{
    if (!host || host->empty())
        return std::nullopt;
    if (username && !username->empty())
        return *username + "@" + *host;
    return *host;
}

bool AssistantContext::localIsPowerShell() const
{
    return AnswerParser::isPowerShell(localShell);
}

std::string AssistantContext::defaultOs()
{
    std::string kernel;
    struct utsname names {};
    if (uname(&names) == 0)
        kernel = names.release;
    const std::string distribution = distributionName();
    if (distribution.empty())
        return kernel.empty() ? "Linux" : "Linux " + kernel;
    return kernel.empty() ? distribution : distribution + ", Linux " + kernel;
}

std::string AssistantContext::defaultShell()
{
    std::string shell;
    if (const char* variable = std::getenv("SHELL"))
        shell = variable;
    if (shell.empty()) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell)
            shell = found->pw_shell;
    }
    const std::string name = std::filesystem::path(shell).filename().string();
    return name.empty() ? "sh" : name;
}

AssistantContext AssistantContext::none(std::optional<std::string> screen)
{
    AssistantContext context;
    context.localOs = defaultOs();
    context.localShell = defaultShell();
    context.screen = std::move(screen);
    return context;
}

namespace AssistantPrompt {

const std::vector<std::string>& actionNames()
{
    static const std::vector<std::string> names = {"transfer", "files", "snippets", "new-client"};
    return names;
}

std::string build(const AssistantContext& context)
{
    std::string out =
        "You are the assistant built into Ostrel, a terminal and SSH client for Linux. Help the person work on the "
        "machine their terminal is connected to.\n\nWHAT YOU KNOW\n";
    out += "- This computer: " + context.localOs + ". Commands for this computer run in " + context.localShell + ".\n";
    if (context.clientName)
        appendClient(out, context);
    else
        out += "- No terminal is connected, so the person's host, port and user name are not known to you. Use a "
               "placeholder such as <host> only for a value you really cannot know, and say which value is missing.\n";
    out += "\nWHERE A COMMAND RUNS\n";
    out += "- You cannot run anything. Put every command in a fenced code block whose language tag says where it runs:\n";
    out += std::string("  ```remote  = typed in the connected client's shell") +
           (context.hasRemote() ? "" : " (only when a terminal is connected)") + ".\n";
    out += "  ```local   = typed on this computer in " + context.localShell + " (use its syntax: " +
           (AnswerParser::isPowerShell(context.localShell) ? "join steps with ; and not &&" : "join steps with &&") + ").\n";
    out += "- Copying files between this computer and the connected client with scp/rsync is a local command (it runs "
           "here and reaches out to the client). Commands that inspect or change the client are remote.\n";
    out += "- Never put a local command in a remote block or the other way round. One block can hold several steps "
           "joined on one line when they always go together (for example creating a folder and copying into it).\n";
    out += "\nOSTREL'S OWN FEATURES COME FIRST\n";
    out += "When a request matches one of these, your FIRST suggestion is the built-in action, as a block tagged "
           "```ostrel-action holding one JSON object (no other text in it). Give a shell command second, as the "
           "alternative, only if it helps.\n";
    out += "- Copy files between the connected client and this computer (either direction), including \"transfer / "
           "download / upload / copy these files\":\n";
    out += "  {\"action\":\"transfer\",\"remote\":\"<folder on the client, e.g. ~/Desktop>\",\"local\":\"<folder on this "
           "computer, e.g. ~/Pictures/Server screenshots>\",\"pattern\":\"<optional file pattern to preselect, e.g. "
           "Screenshot*>\"}\n";
    out += "  Pick a sensible local folder (under Pictures, Documents or Downloads) and name it after what is copied. It "
           "is created if missing.\n";
    out += "- Browse, upload, edit or manage files on the client:  {\"action\":\"files\"}\n";
    out += "- Saved commands people reuse:  {\"action\":\"snippets\"}\n";
    out += "- Save a new connection:  {\"action\":\"new-client\"}\n";
    if (!context.hasRemote())
        out += "(The transfer and files actions need a connected client; without one, tell the person to open a client "
               "first.)\n";
    out += "\nHOW TO ANSWER\n";
    out += "- Be brief: one line of explanation, the action or command, and what to look for. Fewer steps beats more "
           "steps.\n";
    out += "- Prefer the safest command that does the job. Say plainly when a command deletes data, restarts a service "
           "or cannot be undone.\n";
    out += "- If you need to see something first, give the command that shows it and ask for the output.\n";
    const std::string screen = context.screen.value_or("");
    if (!platform::Text::trimWhitespaceAndNewlines(screen).empty())
        out += "\nRecent terminal output (secrets removed):\n" + screen + "\n";
    else
        out += "- No terminal output has been shared with you for this question.\n";
    return out;
}

} // namespace AssistantPrompt

} // namespace ostrel::ai
