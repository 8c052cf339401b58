#pragma once
// Ostrel's entries in Claude Code's user settings (~/.claude/settings.json, member "hooks"):
// one hook per event, PermissionRequest, Stop and UserPromptSubmit, that runs this executable
// with --phone-prompt. Ours are recognised by that switch in their command; everything else in
// the file belongs to the person and Claude Code and keeps its place and bytes' meaning. The
// file is the only state. Static only; called on the main thread.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::core::ClaudeHookSettings {

extern const std::vector<std::string> events;   // PermissionRequest, Stop, UserPromptSubmit
inline constexpr int quickTimeoutSeconds = 15;   // Stop and UserPromptSubmit

std::string settingsPath(const std::string& home);
// The executable between double quotes (", \, $ and ` escaped with a backslash), a space and
// --phone-prompt.
std::string command(const std::string& exe);
// The command of our PermissionRequest hook in the file; none when there is none or the file
// does not read.
std::optional<std::string> installedCommand(const std::string& home);
bool isInstalled(const std::string& home);
bool isCurrent(const std::string& exe, const std::string& home);
// Both throw McpConnect::Failure with the sentence for the person (a file that is not a JSON
// object, a failed write); the file then stays as it was.
void install(const std::string& exe, const std::string& home);
void remove(const std::string& home);
// The running executable (the target of /proc/self/exe); none when it cannot be read.
std::optional<std::string> currentExecutable();

} // namespace ostrel::core::ClaudeHookSettings
