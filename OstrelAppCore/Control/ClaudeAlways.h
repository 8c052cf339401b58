#pragma once
// Claude Code's always-use mode: every shell command goes through Ostrel's MCP tools, so it runs
// in a visible tab under the approval questions and the audit log. On, it registers the MCP
// server, denies Claude Code's own shell tool in ~/.claude/settings.json and appends a marked
// instruction block to ~/.claude/CLAUDE.md. Off, it takes out the block and only the deny rules
// it added itself (the caller keeps that list between runs). The person's own rules and text
// around ours stay as they are. Static only; called on the main thread.

#include "OstrelData/JSONValue.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core::ClaudeAlways {

inline const std::vector<std::string> shellTools{"Bash"};

inline constexpr std::string_view startMarker = "<!-- ostrel:always-use-ostrel -->";
inline constexpr std::string_view endMarker = "<!-- /ostrel:always-use-ostrel -->";
extern const std::string_view instruction;
// The start marker, the instruction and the end marker, each on its own line.
std::string block();

std::string folder(const std::string& home);
std::string instructionsPath(const std::string& home);
std::string settingsPath(const std::string& home);

// Registers the MCP server when it isn't, then `enable`; the new `added` list: the old one
// followed by the rules this call added, without repeats.
std::vector<std::string> turnOn(const std::string& exe, const std::string& home, const std::vector<std::string>& added);
// The deny rules this call added (none when the person had them already).
std::vector<std::string> enable(const std::string& home);
void disable(const std::vector<std::string>& added, const std::string& home);
bool isOn(const std::string& home);
bool claudeCodeFound(const std::string& home);
bool shouldAsk(bool asked, bool aiToolsAllowed, const std::string& home);

// settings.json as an object: empty when missing or blank; McpConnect::Failure when it is not
// a JSON object.
data::JSONObject readSettings(const std::string& home);
// CLAUDE.md text with the marked block taken out.
std::string without(std::string_view text);
// Drops trailing line breaks; a CR LF pair counts as one character and stops it.
std::string trimmedEnd(std::string_view text);
// The settings writer: two spaces a level, members in their order.
std::string pretty(const data::JSONValue& value, int indent = 0);

} // namespace ostrel::core::ClaudeAlways
