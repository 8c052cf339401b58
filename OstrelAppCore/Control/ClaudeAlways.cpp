#include "OstrelAppCore/Control/ClaudeAlways.h"

#include "OstrelAppCore/Control/McpConnect.h"
#include "OstrelAppCore/Control/McpConnectEdits.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <filesystem>

namespace ostrel::core::ClaudeAlways {

namespace fs = std::filesystem;
using data::JSONObject;
using data::JSONValue;

const std::string_view instruction =
    "# Commands go through Ostrel\n"
    "Run every shell command through the Ostrel MCP tools: `open_session` (`local: true` for this computer, or a "
    "saved client or account), then `run_command`, and `close_session` when done. Claude Code's own Bash tool is "
    "switched off on purpose. If the Ostrel tools are missing or say Ostrel isn't running, ask the person to open "
    "Ostrel and sign in; don't look for another way to run the command.";

namespace {

// A file that exists but cannot be read throws its sentence: it is never taken for a missing
// one, which a change would then replace.
std::optional<Bytes> readBytes(const std::string& path)
{
    return McpConnect::readConfig(path);
}

std::string textOf(const std::optional<Bytes>& bytes)
{
    return bytes ? platform::Text::repairUtf8(toString(*bytes)) : std::string();
}

bool isFile(const std::string& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

void store(const std::string& path, const std::string& text, const std::optional<Bytes>& was)
{
    McpConnect::write(path, asBytes(text), was);
}

void writeSettings(const std::string& home, const JSONObject& settings, const std::optional<Bytes>& was)
{
    store(settingsPath(home), pretty(JSONValue(settings)) + "\n", was);
}

JSONValue::Array denyOf(const JSONObject& permissions)
{
    const auto* deny = permissions.find("deny");
    return deny && deny->arrayValue() ? *deny->arrayValue() : JSONValue::Array{};
}

bool holds(const JSONValue::Array& list, const std::string& rule)
{
    return std::any_of(list.begin(), list.end(), [&](const JSONValue& each) {
        return each.kind() == JSONValue::Kind::String && *each.stringValue() == rule;
    });
}

void eraseAll(JSONObject& object, std::string_view key)
{
    erase_if(object.members, [&](const JSONObject::Member& member) { return member.key == key; });
}

} // namespace

std::string block()
{
    return std::string(startMarker) + "\n" + std::string(instruction) + "\n" + std::string(endMarker) + "\n";
}

std::string folder(const std::string& home)
{
    return (fs::path(home) / ".claude").string();
}

std::string instructionsPath(const std::string& home)
{
    return (fs::path(folder(home)) / "CLAUDE.md").string();
}

std::string settingsPath(const std::string& home)
{
    return (fs::path(folder(home)) / "settings.json").string();
}

JSONObject readSettings(const std::string& home)
{
    const std::string path = settingsPath(home);
    auto bytes = readBytes(path);
    if (!bytes)
        return {};
    if (bytes->size() >= 3 && (*bytes)[0] == 0xEF && (*bytes)[1] == 0xBB && (*bytes)[2] == 0xBF)
        bytes->erase(bytes->begin(), bytes->begin() + 3);
    if (platform::Text::trimWhitespaceAndNewlines(platform::Text::repairUtf8(toString(*bytes))).empty())
        return {};
    try {
        auto value = JSONValue::parse(ByteView(*bytes));
        if (auto* object = value.objectValue())
            return std::move(*object);
    } catch (const JSONValue::ParseError&) {
    }
    throw McpConnect::Failure(path + " isn't valid JSON, so Ostrel left it alone. Fix that file, then try again.");
}

std::vector<std::string> enable(const std::string& home)
{
    // Both files are read before either is written, so one that can't be read changes neither.
    const std::string path = instructionsPath(home);
    const auto old = readBytes(path);
    JSONObject settings = readSettings(home);
    const auto* found = settings.find("permissions");
    JSONObject permissions = found && found->objectValue() ? *found->objectValue() : JSONObject{};
    JSONValue::Array deny = denyOf(permissions);
    std::vector<std::string> result;
    for (const auto& rule : shellTools)
        if (!holds(deny, rule)) {
            deny.emplace_back(rule);
            result.push_back(rule);
        }
    if (!result.empty()) {
        permissions.set("deny", JSONValue(std::move(deny)));
        settings.set("permissions", JSONValue(std::move(permissions)));
        writeSettings(home, settings, readBytes(settingsPath(home)));
    }
    const std::string rest = without(textOf(old));
    store(path, rest.empty() ? block() : trimmedEnd(rest) + "\n\n" + block(), old);
    return result;
}

std::vector<std::string> turnOn(const std::string& exe, const std::string& home, const std::vector<std::string>& added)
{
    const auto targets = McpConnect::targets(home);
    const auto code = std::find_if(targets.begin(), targets.end(), [](const auto& t) { return t.id == "claude-code"; });
    if (code != targets.end() && McpConnect::status(*code, exe) != McpConnect::State::Connected)
        McpConnect::add(*code, exe);
    std::vector<std::string> result = added;
    for (const auto& rule : enable(home))
        if (std::find(result.begin(), result.end(), rule) == result.end())
            result.push_back(rule);
    return result;
}

void disable(const std::vector<std::string>& added, const std::string& home)
{
    std::optional<JSONObject> settings;
    if (isFile(settingsPath(home)))
        settings = readSettings(home);
    const std::string path = instructionsPath(home);
    if (isFile(path)) {
        const auto old = readBytes(path);
        const std::string text = textOf(old);
        const std::string rest = without(text);
        if (rest != text) {
            const std::string kept = trimmedEnd(rest);
            store(path, kept.empty() ? std::string() : kept + "\n", old);
        }
    }
    if (!settings)
        return;
    const auto* found = settings->find("permissions");
    if (!found || !found->objectValue())
        return;
    JSONObject permissions = *found->objectValue();
    const auto* denyFound = permissions.find("deny");
    if (!denyFound || !denyFound->arrayValue())
        return;
    JSONValue::Array deny = *denyFound->arrayValue();
    const size_t before = deny.size();
    erase_if(deny, [&](const JSONValue& each) {
        return each.kind() == JSONValue::Kind::String &&
               std::find(added.begin(), added.end(), *each.stringValue()) != added.end();
    });
    if (deny.size() == before)
        return;
    if (!deny.empty())
        permissions.set("deny", JSONValue(std::move(deny)));
    else
        eraseAll(permissions, "deny");
    if (!permissions.members.empty())
        settings->set("permissions", JSONValue(std::move(permissions)));
    else
        eraseAll(*settings, "permissions");
    writeSettings(home, *settings, readBytes(settingsPath(home)));
}

bool isOn(const std::string& home)
{
    try {
        if (textOf(readBytes(instructionsPath(home))).find(startMarker) == std::string::npos)
            return false;
        const JSONObject settings = readSettings(home);
        const auto* permissions = settings.find("permissions");
        if (!permissions || !permissions->objectValue())
            return false;
        const auto* deny = permissions->objectValue()->find("deny");
        if (!deny || !deny->arrayValue())
            return false;
        return std::all_of(shellTools.begin(), shellTools.end(),
                           [&](const std::string& rule) { return holds(*deny->arrayValue(), rule); });
    } catch (const ostrel::Error&) {
        return false;
    }
}

bool claudeCodeFound(const std::string& home)
{
    for (const auto& target : McpConnect::targets(home))
        if (target.id == "claude-code")
            return target.installed;
    return false;
}

bool shouldAsk(bool asked, bool aiToolsAllowed, const std::string& home)
{
    return aiToolsAllowed && !asked && claudeCodeFound(home) && !isOn(home);
}

std::string without(std::string_view text)
{
    const size_t start = text.find(startMarker);
    if (start == std::string_view::npos)
        return std::string(text);
    const size_t end = text.find(endMarker, start + startMarker.size());
    size_t cut = end == std::string_view::npos ? text.size() : end + endMarker.size();
    for (;;) {
        if (cut < text.size() && text[cut] == '\n')
            ++cut;
        else if (cut + 1 < text.size() && text[cut] == '\r' && text[cut + 1] == '\n')
            cut += 2;
        else
            break;
    }
    const std::string before = trimmedEnd(text.substr(0, start));
    const std::string_view after = text.substr(cut);
    if (!before.empty() && !after.empty())
        return before + "\n\n" + std::string(after);
    return before.empty() ? std::string(after) : before;
}

std::string trimmedEnd(std::string_view text)
{
    while (!text.empty()) {
        const char last = text.back();
        if (last == '\n' && text.size() >= 2 && text[text.size() - 2] == '\r')
            break;   // CR LF is one character, neither a lone CR nor a lone LF
        if (last != '\n' && last != '\r')
            break;
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string pretty(const JSONValue& value, int indent)
{
    const std::string inner(static_cast<size_t>(indent + 1) * 2, ' ');
    const std::string outer(static_cast<size_t>(indent) * 2, ' ');
    switch (value.kind()) {
    case JSONValue::Kind::String:
        return McpConnect::detail::jsonQuoted(*value.stringValue());
    case JSONValue::Kind::Object: {
        const auto& members = value.objectValue()->members;
        if (members.empty())
            return "{}";
        std::string out = "{\n";
        for (size_t i = 0; i < members.size(); ++i)
            out += inner + McpConnect::detail::jsonQuoted(members[i].key) + ": " + pretty(members[i].value, indent + 1) +
                   (i + 1 < members.size() ? ",\n" : "\n");
        return out + outer + "}";
    }
    case JSONValue::Kind::Array: {
        const auto& elements = *value.arrayValue();
        if (elements.empty())
            return "[]";
        std::string out = "[\n";
        for (size_t i = 0; i < elements.size(); ++i)
            out += inner + pretty(elements[i], indent + 1) + (i + 1 < elements.size() ? ",\n" : "\n");
        return out + outer + "]";
    }
    default:
        return value.text();
    }
}

} // namespace ostrel::core::ClaudeAlways
